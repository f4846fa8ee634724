#pragma once

/*  The web-view classes the editor is written against, under one namespace, `web`:

        web::WebBrowserComponent (with Options, Resource, NativeFunctionCompletion, ...),
        web::WebSliderRelay, web::WebComboBoxRelay, web::WebToggleButtonRelay,
        web::WebSliderParameterAttachment, web::WebComboBoxParameterAttachment,
        web::WebToggleButtonParameterAttachment.

    With JUCE 8 these are JUCE's own classes; with an older JUCE they come from the project's
    tandrel_webview module, which has the same names and signatures.
*/

#include <juce_core/juce_core.h>

#if JUCE_MAJOR_VERSION >= 8
 #include <juce_gui_extra/juce_gui_extra.h>
 #include <juce_audio_processors/juce_audio_processors.h>

 namespace web = juce;
#else
 #include <tandrel_webview/tandrel_webview.h>

 namespace web = tandrel::webview;
#endif
