#pragma once

// Test-only: built into the test programs, never into the plug-in.
#include <tandrel_webview/tandrel_webview.h>

#include <deque>
#include <optional>
#include <vector>

namespace tandrel::webview
{

/**
    A backend that stands in for the page, for tests: it records what the native side sends to
    the page and lets a test send what the page would send.

    Use a TestWebViewBackend::Scope around the creation of the web view under test; the scope
    then gives the backend the web view got.
*/
class TestWebViewBackend final : public WebViewBackend
{
public:
    /** One event as the page's listeners receive it. */
    struct PageEvent
    {
        juce::String eventId;
        juce::var payload;
    };

    explicit TestWebViewBackend (WebViewBackendContext);

    //==============================================================================
    // What reached the page

    /** Every script evaluated so far, in order. */
    const juce::StringArray& getEvaluatedScripts() const noexcept   { return scripts; }

    /** The addresses loaded so far. */
    const juce::StringArray& getLoadedUrls() const noexcept         { return urls; }

    /** The events the evaluated scripts delivered since the last call, parsed as the page parses
        them. A script that is not an event, or whose JSON the page could not parse, shows as an
        event with id "<unparsable>" and the script text as payload. */
    std::vector<PageEvent> takeEvents();

    /** Reads an emit script the way the page's JavaScript would: the event id and the parsed
        payload, or nothing when the script is not a well-formed emit. */
    static std::optional<PageEvent> decodeEmitScript (const juce::String& script);

    //==============================================================================
    // What the page sends

    /** Posts one message text, exactly as the page's transport would. */
    void postMessageFromPage (const juce::String& messageText);

    /** Requests a resource path, as the engine would for an address under the provider root. */
    ResourceResponse requestResource (const juce::String& path);

    /** Answers the oldest evaluation that is still waiting for its callback. */
    bool answerNextEvaluation (const EvaluationResult& result);

    //==============================================================================
    /** Installs a factory making TestWebViewBackends for as long as it lives. */
    class Scope
    {
    public:
        Scope();

        /** The backend of the web view created last within this scope, or null. */
        TestWebViewBackend* get() const noexcept        { return last; }
        TestWebViewBackend* operator->() const noexcept { return last; }

    private:
        TestWebViewBackend* last = nullptr;
        ScopedWebViewBackendFactory factory;
    };

    //==============================================================================
    void goToURL (const juce::String& url, const juce::StringArray& headers) override;
    void evaluateJavascript (const juce::String& script, EvaluationCallback callback) override;

private:
    WebViewBackendContext context;
    juce::StringArray scripts, urls;
    int firstUntakenScript = 0;
    std::deque<EvaluationCallback> pendingCallbacks;
};

} // namespace tandrel::webview
