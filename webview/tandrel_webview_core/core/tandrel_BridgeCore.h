#pragma once

namespace tandrel::webview
{

/**
    The native side of the page bridge, without any web engine.

    In: the page's messages (the JSON text that the page's transport posts) and the paths of its
    resource requests. Out: scripts for the engine to evaluate in the page, and resource responses.
    A web-engine backend only moves these strings and bytes between the page and this object.

    Wire protocol:
    - page to native: {"eventId": <string>, "payload": <any>}, dispatched to the listeners of eventId;
      "__juce__invoke" with {name, params, resultId} calls a native function;
    - native to page: window.__JUCE__.backend.emitByBackend("<eventId>", '<escaped JSON>');
      a native function's result goes out as "__juce__complete" with {promiseId, result}.

    Everything runs on the message thread, except that a native function's completion may be
    called from any thread (it is then delivered on the message thread).
*/
class BridgeCore
{
public:
    using ScriptSink = std::function<void (const juce::String& script)>;

    /** @param scriptSink receives every script to evaluate in the page */
    BridgeCore (BridgeConfig config, ScriptSink scriptSink);
    ~BridgeCore();

    bool isIntegrationEnabled() const noexcept         { return config.isIntegrationEnabled(); }

    /** The script to inject into the top frame at document start, after the engine's transport
        (which must define window.__JUCE__.postMessage): the backend object, the initialisation
        data and the application's scripts, joined by newlines. */
    juce::String getUserScript() const;

    /** Sends an event to the page's listeners of eventId. */
    void emitEvent (const juce::Identifier& eventId, const juce::var& payload);

    /** Takes one message the page posted. Malformed messages are dropped. */
    void handlePageMessage (const juce::String& messageText);

    /** Answers a request for a path under the resource-provider root (the raw URL path). */
    ResourceResponse handleResourceRequest (const juce::String& path) const;

    /** Tells the core that a new document is being loaded: completions of calls made by the
        previous document are no longer delivered, since the new page reuses their promise ids. */
    void pageLoadStarted();

    //==============================================================================
    /** "linux", "macos" or "windows": what the page sees as the platform. */
    static juce::String getPlatformName();

    /** The address under which the resource provider serves the page. */
    static const juce::String& getResourceProviderRoot();

    /** The script that hands payload to the page's listeners of eventId. */
    static juce::String makeEmitScript (const juce::Identifier& eventId, const juce::var& payload);

    /** The payload as the page will parse it: single-line JSON in which undefined values
        become null (the page's JSON.parse would otherwise reject the whole message). */
    static juce::String toPageJson (const juce::var& payload);

    //==============================================================================
    /** Receives what the bridges carry, for tools and tests: kind is "load" (a new document),
        "resource" ("<status> <path>"), "page" (a page message's text) or "event" (the id of an
        event sent to the page). */
    using TraceSink = std::function<void (const char* kind, const juce::String& text)>;

    /** Sets the one sink that every BridgeCore of this binary reports to; an empty one stops
        the reports. Message thread only, like the reports. */
    static void setTraceSink (TraceSink);

private:
    static void trace (const char* kind, const juce::String& text);
    void invokeNativeFunction (const juce::var& payload);
    void sendCompletion (const juce::var& resultId, const juce::var& result);

    BridgeConfig config;
    ScriptSink sink;
    int pageGeneration = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (BridgeCore)
    JUCE_DECLARE_NON_COPYABLE (BridgeCore)
};

} // namespace tandrel::webview
