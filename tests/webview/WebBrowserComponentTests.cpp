#include "TestHelpers.h"

namespace tandrel::webview::test
{

TEST (WebBrowserComponent, EventsReachThePageOnlyWhileVisibleButPromisesAlwaysSettle)
{
    TestWebViewBackend::Scope page;
    WebBrowserComponent webView { WebBrowserComponent::Options{}
                                      .withNativeFunction ("get", [] (const juce::Array<juce::var>&, WebBrowserComponent::NativeFunctionCompletion c) { c (42); }) };

    webView.emitEventIfBrowserIsVisible ("liveState", 1);
    page->postMessageFromPage (pageMessage ("__juce__invoke", R"({"name":"get","params":[],"resultId":3})"));

    webView.setVisible (true);
    webView.emitEventIfBrowserIsVisible ("liveState", 2);

    const auto events = page->takeEvents();
    ASSERT_EQ (events.size(), 2u);
    EXPECT_EQ (events[0].eventId, "__juce__complete");
    EXPECT_EQ (toJson (events[0].payload), R"({"promiseId": 3, "result": 42})");
    EXPECT_EQ (events[1].eventId, "liveState");
    EXPECT_EQ (toJson (events[1].payload), "2");
}

TEST (WebBrowserComponent, LoadsAndServesTheResourceProviderRoot)
{
    TestWebViewBackend::Scope page;
    WebBrowserComponent webView { WebBrowserComponent::Options{}
                                      .withNativeIntegrationEnabled()
                                      .withResourceProvider ([] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
                                      {
                                          if (path == "/")
                                              return WebBrowserComponent::Resource { { std::byte { 'o' }, std::byte { 'k' } }, "text/html" };

                                          return std::nullopt;
                                      }) };

    webView.goToURL (WebBrowserComponent::getResourceProviderRoot());
    EXPECT_EQ (page->getLoadedUrls(), juce::StringArray ({ "juce://juce.backend/" }));

    EXPECT_EQ (page->requestResource ("/").statusCode, 200);
    EXPECT_EQ (page->requestResource ("/missing.js").statusCode, 404);

    juce::String answered;
    webView.evaluateJavascript ("1 + 1", [&] (const WebBrowserComponent::EvaluationResult& r)
    {
        answered = r.getResult() != nullptr ? toJson (*r.getResult()) : "error";
    });
    EXPECT_TRUE (page->answerNextEvaluation (WebBrowserComponent::EvaluationResult { juce::var (2) }));
    EXPECT_EQ (answered, "2");
}

// Without any engine the web view and everything bound to it still work, so an editor built on
// it opens, lays out and runs its logic with nothing to show.
TEST (WebBrowserComponent, RunsWithoutAnEngine)
{
    ScopedWebViewBackendFactory noEngine { [] (WebViewBackendContext) { return std::make_unique<NullWebViewBackend>(); } };

    juce::AudioParameterFloat mix { juce::ParameterID { "mix", 1 }, "Mix", 0.0f, 1.0f, 1.0f };
    WebSliderRelay relay { "mix" };
    int calls = 0;

    juce::Component editor;
    WebBrowserComponent webView { WebBrowserComponent::Options{}
                                      .withNativeIntegrationEnabled()
                                      .withNativeFunction ("f", [&] (const juce::Array<juce::var>&, WebBrowserComponent::NativeFunctionCompletion c) { ++calls; c ({}); })
                                      .withOptionsFrom (relay) };
    WebSliderParameterAttachment attachment { mix, relay };

    editor.addAndMakeVisible (webView);
    editor.setSize (960, 464);
    webView.setBounds (editor.getLocalBounds());
    webView.goToURL (WebBrowserComponent::getResourceProviderRoot());
    webView.emitEventIfBrowserIsVisible ("liveState", 1);
    webView.getBridgeCore().handlePageMessage (pageMessage ("__juce__invoke", R"({"name":"f","params":[],"resultId":0})"));

    bool failed = false;
    webView.evaluateJavascript ("1", [&] (const WebBrowserComponent::EvaluationResult& r) { failed = r.getError() != nullptr; });

    EXPECT_EQ (webView.getBounds(), juce::Rectangle<int> (0, 0, 960, 464));
    EXPECT_EQ (calls, 1);
    EXPECT_TRUE (failed);
}

} // namespace tandrel::webview::test
