#pragma once

/*  The web-view classes the editor is written against, under one namespace, `web`:

        web::WebBrowserComponent (with Options, Resource, NativeFunctionCompletion, ...),
        web::WebSliderRelay, web::WebComboBoxRelay, web::WebToggleButtonRelay,
        web::WebSliderParameterAttachment, web::WebComboBoxParameterAttachment,
        web::WebToggleButtonParameterAttachment.

    With JUCE 8 these are JUCE's own classes; with an older JUCE they come from the project's
    tandrel_webview module, which has the same names and signatures.

    tandrel::webview::BridgeProbe, added last to a web view's options, lets a host that loaded the
    binary trace the bridge and run scripts in the page (tandrel_webview_probe.h). The project's
    own web views do that by themselves; with JUCE's, the probe adds what it needs.
    tandrel::webview::WebEngineLibraries keeps the libraries of JUCE's web engine loaded once a web
    view has opened them (see its header); the project's layer needs nothing of the kind.
*/

#include <juce_core/juce_core.h>

#if JUCE_MAJOR_VERSION >= 8
 #include <juce_gui_extra/juce_gui_extra.h>
 #include <juce_audio_processors/juce_audio_processors.h>

 #include "juce8/tandrel_BridgeProbe.h"
 #include "juce8/tandrel_WebEngineLibraries.h"

 namespace web = juce;
#else
 #include <tandrel_webview/tandrel_webview.h>

 namespace web = tandrel::webview;

 namespace tandrel::webview
 {
     class BridgeProbe final : public OptionsBuilder<WebBrowserComponent::Options>
     {
     public:
         WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options& options) override { return options; }
     };

     // The layer's web engine runs in a helper program only; nothing of it is loaded here.
     class WebEngineLibraries final : public OptionsBuilder<WebBrowserComponent::Options>
     {
     public:
         WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options& options) override { return options; }
     };
 } // namespace tandrel::webview
#endif
