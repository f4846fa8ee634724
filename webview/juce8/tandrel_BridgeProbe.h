#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace tandrel::webview
{

/**
    Connects web views built on JUCE's own WebBrowserComponent to the probe of
    tandrel_webview_probe.h, which this file's source exports from the binary it is built into:
    a host that loaded the binary can trace the bridge traffic and run scripts in the page, as with
    the project's own web-view layer.

    Add it last to a web view's options (withOptionsFrom), so that it sees the resource provider.
    Script evaluation needs nothing more. The trace needs a script in the page that reports the
    page's messages and the events it receives; it is added only to web views created while a
    trace is set, so that a web view created without one runs exactly as configured.

    Message thread only.
*/
class BridgeProbe final : public juce::OptionsBuilder<juce::WebBrowserComponent::Options>,
                          private juce::WebViewLifetimeListener
{
public:
    BridgeProbe() = default;

    juce::WebBrowserComponent::Options buildOptions (const juce::WebBrowserComponent::Options&) override;

private:
    void webViewConstructed (juce::WebBrowserComponent*) override;
    void webViewDestructed (juce::WebBrowserComponent*) override;

    JUCE_DECLARE_NON_COPYABLE (BridgeProbe)
};

} // namespace tandrel::webview
