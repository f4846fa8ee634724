#include "tandrel_webview_core.h"

#include "core/tandrel_BridgeCore.cpp"
