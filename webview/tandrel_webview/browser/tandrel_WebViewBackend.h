#pragma once

#include <chrono>

namespace tandrel::webview
{

/** What a backend works with: the bridge core of its web view and the component it shows in. */
struct WebViewBackendContext
{
    BridgeCore& core;
    juce::Component& component;
};

/**
    The web engine behind a WebBrowserComponent. It loads addresses, evaluates scripts in the page,
    and feeds the page's messages and resource requests to the context's BridgeCore.
    All calls come on the message thread.
*/
class WebViewBackend
{
public:
    virtual ~WebViewBackend() = default;

    virtual void goToURL (const juce::String& url, const juce::StringArray& headers) = 0;

    /** Runs script in the page. A callback, when given, is called once on the message thread. */
    virtual void evaluateJavascript (const juce::String& script, EvaluationCallback callback) = 0;

    /** The component's bounds, visibility or window changed. */
    virtual void componentChanged() {}
};

using WebViewBackendFactory = std::function<std::unique_ptr<WebViewBackend> (WebViewBackendContext)>;

/** The backend a new web view gets: the WebKitGTK helper where it can run (an X display and the
    helper executable next to the plug-in), otherwise a NullWebViewBackend. */
std::unique_ptr<WebViewBackend> createDefaultWebViewBackend (WebViewBackendContext);

/** How long a closed web view's helper may take to end by itself before it is killed (1 s unless
    set). Meant for tests that need a helper to outlive its web view for a while. */
void setHelperGracePeriod (std::chrono::milliseconds);

/** While it exists, web views are created with the given factory instead of the default one.
    Meant for tests, on the message thread. */
class ScopedWebViewBackendFactory
{
public:
    explicit ScopedWebViewBackendFactory (WebViewBackendFactory factory);
    ~ScopedWebViewBackendFactory();

    static std::unique_ptr<WebViewBackend> create (WebViewBackendContext);

private:
    WebViewBackendFactory factory;
    ScopedWebViewBackendFactory* previous = nullptr;

    JUCE_DECLARE_NON_COPYABLE (ScopedWebViewBackendFactory)
};

/** A backend without an engine: nothing is shown and no page runs, while everything on the native
    side (relays, attachments, native functions, emits) works as usual. */
class NullWebViewBackend final : public WebViewBackend
{
public:
    void goToURL (const juce::String&, const juce::StringArray&) override {}
    void evaluateJavascript (const juce::String&, EvaluationCallback callback) override;
};

} // namespace tandrel::webview
