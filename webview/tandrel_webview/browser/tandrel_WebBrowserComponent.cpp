/*
 * Implements the project's web view. Each Options builder returns a modified copy. The constructor
 * hands the bridge config to a BridgeCore, takes a backend from the innermost
 * ScopedWebViewBackendFactory or else the default one, and falls back to NullWebViewBackend if
 * that gives none. Construction then notifies lifetime listeners and records the view in a
 * binary-wide list, and destruction undoes both before dropping the backend. Changes of size,
 * visibility or parent are passed on to the backend. The exported probe functions route traces
 * through BridgeCore's static sink and run scripts in the newest live view.
 */
namespace tandrel::webview
{

namespace
{
    // The web views of this binary, oldest first (message thread only), for the probe.
    std::vector<WebBrowserComponent*>& liveWebViews()
    {
        // A function-local static; the constructor adds entries and the destructor removes them.
        static std::vector<WebBrowserComponent*> views;
        return views;
    }
}

template <typename Change>
WebBrowserComponent::Options WebBrowserComponent::Options::changed (Change&& change) const
{
    // Copy, change, return: the original Options stays untouched, so one base can feed several
    // views.
    auto copy = *this;
    change (copy);
    return copy;
}

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeIntegrationEnabled (bool enabled) const
{
    return changed ([&] (Options& o) { o.bridge.nativeIntegration = enabled; });
}

WebBrowserComponent::Options WebBrowserComponent::Options::withResourceProvider (ResourceProvider provider,
                                                                                 std::optional<juce::String> allowedOrigin) const
{
    return changed ([&] (Options& o)
    {
        o.bridge.resourceProvider = std::move (provider);
        // Setting a provider always sets the origin too, so nullopt clears a previously given
        // origin.
        o.bridge.allowedOrigin = std::move (allowedOrigin);
    });
}

WebBrowserComponent::Options WebBrowserComponent::Options::withNativeFunction (const juce::Identifier& name,
                                                                               NativeFunction function) const
{
    // Appended, not replaced: a second function with the same name adds another entry.
    return changed ([&] (Options& o) { o.bridge.nativeFunctions.emplace_back (name, std::move (function)); });
}

WebBrowserComponent::Options WebBrowserComponent::Options::withEventListener (const juce::Identifier& eventId,
                                                                              NativeEventListener listener) const
{
    return changed ([&] (Options& o) { o.bridge.eventListeners.emplace_back (eventId, std::move (listener)); });
}

WebBrowserComponent::Options WebBrowserComponent::Options::withUserScript (juce::StringRef script) const
{
    return changed ([&] (Options& o) { o.bridge.userScripts.add (script); });
}

WebBrowserComponent::Options WebBrowserComponent::Options::withInitialisationData (juce::StringRef name,
                                                                                   const juce::var& value) const
{
    return changed ([&] (Options& o) { o.bridge.initialisationData.emplace_back (juce::String (name), value); });
}

WebBrowserComponent::Options WebBrowserComponent::Options::withOptionsFrom (OptionsBuilder<Options>& builder) const
{
    // The builder gets the current options and its result replaces them, so a builder applied
    // later sees what earlier ones added.
    return builder.buildOptions (*this);
}

WebBrowserComponent::Options WebBrowserComponent::Options::withWebViewLifetimeListener (WebViewLifetimeListener* listener) const
{
    // Stored as a raw pointer; the listener must outlive every view built with these options,
    // since the view's destructor calls it.
    return changed ([&] (Options& o) { o.lifetimeListeners.push_back (listener); });
}

//==============================================================================
WebBrowserComponent::WebBrowserComponent (const Options& optionsIn)
    : options (optionsIn),
      core (options.getBridgeConfig(), [this] (const juce::String& script)
      {
          // backend is only assigned in the constructor body after core is built, so scripts the
          // core sends before then are dropped. No callback is requested.
          if (backend != nullptr)
              backend->evaluateJavascript (script, nullptr);
      })
{
    // Without a page (or before it has drawn) whatever lies behind shows through.
    setOpaque (false);

    // Created after core, which the context refers to, and before listeners are told, so listeners
    // see a view that already has its backend.
    backend = ScopedWebViewBackendFactory::create ({ core, *this });

    // Null entries in the listener list are skipped.
    for (auto* listener : options.getLifetimeListeners())
        if (listener != nullptr)
            listener->webViewConstructed (this);

    // Added last, so the probe only finds a view whose construction has finished.
    liveWebViews().push_back (this);
}

WebBrowserComponent::~WebBrowserComponent()
{
    auto& views = liveWebViews();
    // Removed before listeners run and before the backend goes, so the probe no longer picks this
    // view.
    views.erase (std::remove (views.begin(), views.end(), this), views.end());

    for (auto* listener : options.getLifetimeListeners())
        if (listener != nullptr)
            listener->webViewDestructed (this);

    // Dropped here while the component and core are still whole.
    backend.reset();
}

void WebBrowserComponent::goToURL (const juce::String& url, const juce::StringArray* headers, const juce::MemoryBlock*)
{
    // A null headers pointer becomes an empty list, and post data is ignored.
    backend->goToURL (url, headers != nullptr ? *headers : juce::StringArray{});
}

const juce::String& WebBrowserComponent::getResourceProviderRoot()
{
    return BridgeCore::getResourceProviderRoot();
}

void WebBrowserComponent::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    // Only this component's own flag is checked, not its parents'. While it is hidden the event is
    // dropped, not queued.
    if (isVisible())
        core.emitEvent (eventId, object);
}

void WebBrowserComponent::evaluateJavascript (const juce::String& script, EvaluationCallback callback)
{
    backend->evaluateJavascript (script, std::move (callback));
}

void WebBrowserComponent::resized()                 { backendComponentChanged(); }
void WebBrowserComponent::visibilityChanged()       { backendComponentChanged(); }
void WebBrowserComponent::parentHierarchyChanged()  { backendComponentChanged(); }

void WebBrowserComponent::backendComponentChanged()
{
    // The component overrides can run while backend is null, before the constructor body assigns
    // it or after the destructor resets it.
    if (backend != nullptr)
        backend->componentChanged();
}

//==============================================================================
namespace
{
    // Top of a stack of scoped factories; each instance keeps the one it replaced in previous.
    ScopedWebViewBackendFactory* currentFactory = nullptr;
}

ScopedWebViewBackendFactory::ScopedWebViewBackendFactory (WebViewBackendFactory f)
    : factory (std::move (f)),
      previous (currentFactory)
{
    currentFactory = this;
}

ScopedWebViewBackendFactory::~ScopedWebViewBackendFactory()
{
    // Scoped factories must end in reverse order of creation, or the stack would point at a
    // destroyed factory.
    jassert (currentFactory == this);
    currentFactory = previous;
}

std::unique_ptr<WebViewBackend> ScopedWebViewBackendFactory::create (WebViewBackendContext context)
{
    std::unique_ptr<WebViewBackend> backend;

    // A scoped factory holding an empty function falls through to the default backend, not to
    // outer factories.
    if (currentFactory != nullptr && currentFactory->factory != nullptr)
        backend = currentFactory->factory (context);
    else
        backend = createDefaultWebViewBackend (context);

    // A factory may return null; the view then still gets a backend, so create never returns null.
    if (backend == nullptr)
        backend = std::make_unique<NullWebViewBackend>();

    return backend;
}

void NullWebViewBackend::evaluateJavascript (const juce::String&, EvaluationCallback callback)
{
    // With no engine every evaluation fails at once, reported as an unknown error.
    if (callback != nullptr)
        callback (EvaluationResult { EvaluationResult::Error { EvaluationResult::Error::Type::unknown,
                                                               "No web engine is running" } });
}

} // namespace tandrel::webview

//==============================================================================
// The probe (tandrel_webview_probe.h), exported from the binary this layer is built into.

extern "C" TANDREL_WEBVIEW_PROBE_EXPORT void tandrel_webview_probe_set_trace (tandrel_webview_trace_fn fn, void* context)
{
    using tandrel::webview::BridgeCore;

    // Null clears the sink; otherwise fn and context are captured by value in the sink callable.
    if (fn == nullptr)
    {
        BridgeCore::setTraceSink (nullptr);
        return;
    }

    BridgeCore::setTraceSink ([fn, context] (const char* kind, const juce::String& text)
    {
        fn (context, kind, text.toRawUTF8());
    });
}

extern "C" TANDREL_WEBVIEW_PROBE_EXPORT int tandrel_webview_probe_evaluate (const char* script, tandrel_webview_result_fn fn, void* context)
{
    using namespace tandrel::webview;

    const auto& views = liveWebViews();

    // Returns 0 when no view exists or script is null, and 1 once the newest view has the script.
    if (views.empty() || script == nullptr)
        return 0;

    EvaluationCallback callback;

    if (fn != nullptr)
    {
        callback = [fn, context] (const EvaluationResult& result)
        {
            // Values go out as JSON with flag 1; otherwise the error's message goes out with flag
            // 0.
            if (const auto* value = result.getResult())
                fn (context, 1, juce::JSON::toString (*value, true).toRawUTF8());
            else
                fn (context, 0, result.getError()->message.toRawUTF8());
        };
    }

    // Only the newest live view is used.
    views.back()->evaluateJavascript (juce::String::fromUTF8 (script), std::move (callback));
    return 1;
}
