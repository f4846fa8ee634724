#pragma once

namespace tandrel::webview
{

class WebBrowserComponent;

/** Something that adds what it needs to a set of options, e.g. a relay to the web view's options. */
template <typename OptionsType>
class OptionsBuilder
{
public:
    virtual ~OptionsBuilder() = default;
    virtual OptionsType buildOptions (const OptionsType& initialOptions) = 0;
};

/** Told when a web view built with it in its options is constructed and destructed. */
class WebViewLifetimeListener
{
public:
    virtual ~WebViewLifetimeListener() = default;
    virtual void webViewConstructed (WebBrowserComponent*) = 0;
    virtual void webViewDestructed (WebBrowserComponent*) = 0;
};

//==============================================================================
/**
    A component showing a web page, with a bridge between the page and native code: native
    functions the page calls, events both ways, and a resource provider that serves the page
    under getResourceProviderRoot().

    The page reaches the native side through the bridge library's window.__JUCE__ object, which
    this component injects at document start when native integration is enabled.
*/
class WebBrowserComponent : public juce::Component
{
public:
    using Resource                 = webview::Resource;
    using ResourceProvider         = webview::ResourceProvider;
    using NativeFunctionCompletion = webview::NativeFunctionCompletion;
    using NativeFunction           = webview::NativeFunction;
    using NativeEventListener      = webview::NativeEventListener;
    using EvaluationResult         = webview::EvaluationResult;
    using EvaluationCallback       = webview::EvaluationCallback;

    /** How a web view is built. Every builder returns a changed copy. */
    class Options
    {
    public:
        [[nodiscard]] Options withNativeIntegrationEnabled (bool enabled = true) const;
        [[nodiscard]] Options withResourceProvider (ResourceProvider provider,
                                                    std::optional<juce::String> allowedOrigin = std::nullopt) const;
        [[nodiscard]] Options withNativeFunction (const juce::Identifier& name, NativeFunction function) const;
        [[nodiscard]] Options withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const;
        [[nodiscard]] Options withUserScript (juce::StringRef script) const;
        [[nodiscard]] Options withInitialisationData (juce::StringRef name, const juce::var& value) const;
        [[nodiscard]] Options withOptionsFrom (OptionsBuilder<Options>& builder) const;
        [[nodiscard]] Options withWebViewLifetimeListener (WebViewLifetimeListener* listener) const;

        bool getNativeIntegrationsEnabled() const noexcept   { return bridge.isIntegrationEnabled(); }
        const BridgeConfig& getBridgeConfig() const noexcept { return bridge; }
        const std::vector<WebViewLifetimeListener*>& getLifetimeListeners() const noexcept   { return lifetimeListeners; }

    private:
        template <typename Change>
        Options changed (Change&& change) const;

        BridgeConfig bridge;
        std::vector<WebViewLifetimeListener*> lifetimeListeners;
    };

    explicit WebBrowserComponent (const Options& options = Options{});
    ~WebBrowserComponent() override;

    /** Loads an address. POST data is not supported and is ignored. */
    void goToURL (const juce::String& url,
                  const juce::StringArray* headers = nullptr,
                  const juce::MemoryBlock* postData = nullptr);

    /** The address under which the resource provider serves files ("juce://juce.backend/" here). */
    static const juce::String& getResourceProviderRoot();

    /** Sends an event to the page's listeners of eventId, but only while this component's own
        visible flag is set; otherwise the event is dropped. */
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);

    /** Runs script in the page; the callback, if any, gets its value or error. */
    void evaluateJavascript (const juce::String& script, EvaluationCallback callback = nullptr);

    /** The bridge of this web view (for backends and tests). */
    BridgeCore& getBridgeCore() noexcept   { return core; }

    /** @internal */
    void resized() override;
    /** @internal */
    void visibilityChanged() override;
    /** @internal */
    void parentHierarchyChanged() override;

private:
    void backendComponentChanged();

    Options options;
    BridgeCore core;
    std::unique_ptr<WebViewBackend> backend;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebBrowserComponent)
};

} // namespace tandrel::webview
