/*
 * Checks the web view's bridge through the test backend. Events emitted while the view is hidden
 * are dropped, but answers to the page's native function calls still go out. A resource provider
 * is served at the provider root, and paths it has no resource for are answered with 404. Script
 * results come back through the evaluation callback once the backend answers. The file also checks
 * that a null backend leaves the component and everything bound to it working, and that the
 * exported probe functions trace bridge traffic and run scripts in the newest web view still
 * alive, falling back to older ones and returning 0 once none is left.
 */
#include "TestHelpers.h"

namespace tandrel::webview::test
{

TEST (WebBrowserComponent, EventsReachThePageOnlyWhileVisibleButPromisesAlwaysSettle)
{
    TestWebViewBackend::Scope page;
    WebBrowserComponent webView { WebBrowserComponent::Options{}
                                      .withNativeFunction ("get", [] (const juce::Array<juce::var>&, WebBrowserComponent::NativeFunctionCompletion c) { c (42); }) };

    // The view is still hidden, so this event never reaches the page.
    webView.emitEventIfBrowserIsVisible ("liveState", 1);
    // The page calls native function "get" with resultId 3; the completion goes out as a
    // "__juce__complete" event whose promiseId is that 3, although the view is still hidden.
    page->postMessageFromPage (pageMessage ("__juce__invoke", R"({"name":"get","params":[],"resultId":3})"));

    webView.setVisible (true);
    webView.emitEventIfBrowserIsVisible ("liveState", 2);

    // The completion comes first and the hidden liveState 1 is absent; only the event emitted
    // after setVisible follows it.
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
                                          // Only the root path has content, the two bytes 'o' and
                                          // 'k'; any other path yields nullopt.
                                          if (path == "/")
                                              return WebBrowserComponent::Resource { { std::byte { 'o' }, std::byte { 'k' } }, "text/html" };

                                          return std::nullopt;
                                      }) };

    webView.goToURL (WebBrowserComponent::getResourceProviderRoot());
    EXPECT_EQ (page->getLoadedUrls(), juce::StringArray ({ "juce://juce.backend/" }));

    EXPECT_EQ (page->requestResource ("/").statusCode, 200);
    // A path for which the provider returns nullopt is answered with status 404.
    EXPECT_EQ (page->requestResource ("/missing.js").statusCode, 404);

    juce::String answered;
    // The callback runs only when the backend answers, so answered stays empty until
    // answerNextEvaluation below; a result without a value would set it to "error".
    webView.evaluateJavascript ("1 + 1", [&] (const WebBrowserComponent::EvaluationResult& r)
    {
        answered = r.getResult() != nullptr ? toJson (*r.getResult()) : "error";
    });
    // Returns true because an evaluation is waiting for an answer; it delivers 2 to the callback
    // above.
    EXPECT_TRUE (page->answerNextEvaluation (WebBrowserComponent::EvaluationResult { juce::var (2) }));
    EXPECT_EQ (answered, "2");
}

// Without any engine the web view and everything bound to it still work, so an editor built on
// it opens, lays out and runs its logic with nothing to show.
TEST (WebBrowserComponent, RunsWithoutAnEngine)
{
    // While this object lives, every web view built gets a NullWebViewBackend, which has no page
    // behind it.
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
    // With no page to post messages, the invoke message is handed straight to the bridge core,
    // which still calls "f" once.
    webView.getBridgeCore().handlePageMessage (pageMessage ("__juce__invoke", R"({"name":"f","params":[],"resultId":0})"));

    bool failed = false;
    // Without an engine the evaluation fails straight away with an error, so failed is already
    // true at the check below without pumping messages.
    webView.evaluateJavascript ("1", [&] (const WebBrowserComponent::EvaluationResult& r) { failed = r.getError() != nullptr; });

    EXPECT_EQ (webView.getBounds(), juce::Rectangle<int> (0, 0, 960, 464));
    EXPECT_EQ (calls, 1);
    EXPECT_TRUE (failed);
}

// The probe a host uses on the web views of a binary it loaded: the trace of the bridge traffic,
// and scripts run in the newest web view that still exists.
TEST (WebViewProbe, TracesTheBridgeAndRunsScriptsInTheNewestWebView)
{
    juce::StringArray trace, outcomes;
    // The trace callback gets its context back as the first argument, here the StringArray that
    // collects "kind text" lines.
    tandrel_webview_probe_set_trace ([] (void* c, const char* kind, const char* text)
    {
        static_cast<juce::StringArray*> (c)->add (juce::String (kind) + " " + juce::String::fromUTF8 (text));
    }, &trace);

    const auto record = [] (void* c, int succeeded, const char* text)
    {
        static_cast<juce::StringArray*> (c)->add (juce::String (succeeded) + " " + juce::String::fromUTF8 (text));
    };

    // No web view exists yet, so the script has nowhere to run and 0 is returned.
    EXPECT_EQ (tandrel_webview_probe_evaluate ("1", record, &outcomes), 0);

    TestWebViewBackend::Scope olderPage;
    // Each Scope is opened just before the web view whose page it then records, so olderPage
    // belongs to older and newerPage to newer.
    auto older = std::make_unique<WebBrowserComponent>();

    {
        TestWebViewBackend::Scope newerPage;
        const auto options = WebBrowserComponent::Options{}
                                 .withNativeIntegrationEnabled()
                                 .withResourceProvider ([] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
                                 {
                                     if (path == "/")
                                         return WebBrowserComponent::Resource { { std::byte { 'o' } }, "text/html" };
                                     return std::nullopt;
                                 });
        WebBrowserComponent newer { options };
        newer.setVisible (true);

        newer.goToURL (WebBrowserComponent::getResourceProviderRoot());
        newerPage->requestResource ("/");
        newerPage->requestResource ("/gone.js");
        newerPage->postMessageFromPage (pageMessage ("x", "[1]"));
        newerPage->postMessageFromPage ("not json");
        newer.emitEventIfBrowserIsVisible ("liveState", 1);

        // The trace shows the load with empty text, each resource request with its status and
        // path, each raw page message even when it is not JSON, and each emitted event by its id
        // alone.
        EXPECT_EQ (trace, juce::StringArray ({ "load ", "resource 200 /", "resource 404 /gone.js",
                                               R"(page {"eventId":"x","payload":[1]})", "page not json", "event liveState" }));

        EXPECT_EQ (tandrel_webview_probe_evaluate ("document.title", record, &outcomes), 1);
        EXPECT_EQ (tandrel_webview_probe_evaluate ("go()", record, &outcomes), 1);
        EXPECT_EQ (tandrel_webview_probe_evaluate ("void 0", record, &outcomes), 1);
        // A script may be sent without a result callback.
        EXPECT_EQ (tandrel_webview_probe_evaluate ("click()", nullptr, nullptr), 1);
        // The text after the first "');|" holds the probe's scripts in the order they were sent,
        // and the older view got none of them.
        EXPECT_EQ (newerPage->getEvaluatedScripts().joinIntoString ("|").fromFirstOccurrenceOf ("');|", false, false),
                   "document.title|go()|void 0|click()");
        EXPECT_TRUE (olderPage->getEvaluatedScripts().isEmpty());

        // Answers go to the waiting evaluations in the order their scripts were sent; the UTF-8
        // string reaches the callback as JSON with the accented letter escaped.
        newerPage->answerNextEvaluation (WebBrowserComponent::EvaluationResult { juce::var (juce::String (juce::CharPointer_UTF8 ("t\xc3\xa9"))) });
        newerPage->answerNextEvaluation (WebBrowserComponent::EvaluationResult { WebBrowserComponent::EvaluationResult::Error { {}, "ReferenceError" } });
        newerPage->answerNextEvaluation (WebBrowserComponent::EvaluationResult { juce::var::undefined() });
        // click() was sent without a callback and leaves nothing waiting, so this fourth answer
        // finds no evaluation and returns false.
        EXPECT_FALSE (newerPage->answerNextEvaluation (WebBrowserComponent::EvaluationResult { juce::var() }));
        // Each outcome is the success flag, 1 or 0, then the text: a string result as JSON, an
        // error as its message, undefined as "undefined".
        EXPECT_EQ (outcomes, juce::StringArray ({ R"(1 "t\u00e9")", "0 ReferenceError", "1 undefined" }));
    }

    // The newest one gone, scripts go to the one before it; with none left there is nowhere to run them.
    EXPECT_EQ (tandrel_webview_probe_evaluate ("2", nullptr, nullptr), 1);
    EXPECT_EQ (olderPage->getEvaluatedScripts(), juce::StringArray ({ "2" }));
    older.reset();
    // With older destroyed too, no web view is left and the probe returns 0.
    EXPECT_EQ (tandrel_webview_probe_evaluate ("3", nullptr, nullptr), 0);

    // Passing null for both callback and context stops the trace, so later page messages add
    // nothing to it.
    tandrel_webview_probe_set_trace (nullptr, nullptr);
    const auto before = trace.size();
    TestWebViewBackend::Scope page;
    WebBrowserComponent quiet;
    page->postMessageFromPage (pageMessage ("x", "1"));
    EXPECT_EQ (trace.size(), before);
}

} // namespace tandrel::webview::test
