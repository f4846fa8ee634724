#include "tandrel_webview.h"

#include "browser/tandrel_WebBrowserComponent.cpp"
#include "relays/tandrel_WebRelays.cpp"
#include "relays/tandrel_WebParameterAttachments.cpp"
