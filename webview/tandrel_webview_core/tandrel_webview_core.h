/*
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 tandrel_webview_core
  vendor:             tandrel
  version:            1.0.0
  name:               tandrel web-view bridge core
  description:        The page-to-native bridge of the web view without any web engine: page messages in,
                      scripts to evaluate out, resource requests in, responses out.
  license:            Proprietary
  minimumCppStandard: 17
  dependencies:       juce_core juce_events

 END_JUCE_MODULE_DECLARATION
*/

#pragma once
#define TANDREL_WEBVIEW_CORE_H_INCLUDED

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/tandrel_BridgeTypes.h"
#include "core/tandrel_BridgeCore.h"
