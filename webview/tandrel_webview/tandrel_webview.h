/*
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 tandrel_webview
  vendor:             tandrel
  version:            1.0.0
  name:               tandrel web view
  description:        A web-view component with a page bridge (native functions, events, resource
                      provider), relays for page controls and their parameter attachments.
  license:            Proprietary
  minimumCppStandard: 17
  dependencies:       tandrel_webview_core juce_gui_extra juce_audio_processors

 END_JUCE_MODULE_DECLARATION
*/

#pragma once
#define TANDREL_WEBVIEW_H_INCLUDED

#include <tandrel_webview_core/tandrel_webview_core.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <deque>
#include <mutex>

#include "tandrel_webview_probe.h"

#include "browser/tandrel_WebViewBackend.h"
#include "browser/tandrel_WebBrowserComponent.h"
#include "relays/tandrel_WebRelays.h"
#include "relays/tandrel_WebParameterAttachments.h"
