#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

namespace tandrel::webview
{

/**
    Keeps the web engine's libraries in the process once a web view has loaded them.

    On Linux, JUCE's web view opens WebKitGTK and its libraries in the plug-in's process and
    closes them when JUCE shuts down, which happens when a host unloads the plug-in. The
    JavaScript engine leaves threads of its own running in the process, which then run into
    unmapped code and crash the host. Marked as never to be unloaded, the libraries stay (with
    their threads) for the life of the process.

    Add it to a web view's options (withOptionsFrom). Message thread only.
*/
class WebEngineLibraries final : public juce::OptionsBuilder<juce::WebBrowserComponent::Options>,
                                 private juce::WebViewLifetimeListener
{
public:
    WebEngineLibraries() = default;

    juce::WebBrowserComponent::Options buildOptions (const juce::WebBrowserComponent::Options&) override;

private:
    void webViewConstructed (juce::WebBrowserComponent*) override;
    void webViewDestructed (juce::WebBrowserComponent*) override {}

    JUCE_DECLARE_NON_COPYABLE (WebEngineLibraries)
};

} // namespace tandrel::webview
