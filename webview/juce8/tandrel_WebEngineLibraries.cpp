#include "tandrel_WebEngineLibraries.h"

#if JUCE_LINUX || JUCE_BSD
 #include <dlfcn.h>
#endif

namespace tandrel::webview
{

juce::WebBrowserComponent::Options WebEngineLibraries::buildOptions (const juce::WebBrowserComponent::Options& initial)
{
    auto options = initial;
    return options.withWebViewLifetimeListener (this);
}

void WebEngineLibraries::webViewConstructed (juce::WebBrowserComponent*)
{
   #if JUCE_LINUX || JUCE_BSD
    // The names JUCE opens them by. RTLD_NOLOAD: only what is loaded already is marked, so
    // nothing new comes into the process (WebKitGTK 4.0 and 4.1 must never meet in one).
    for (const auto* name : { "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libsoup-3.0.so",
                              "libwebkit2gtk-4.0.so", "libjavascriptcoregtk-4.0.so", "libsoup-2.4.so",
                              "libgtk-3.so", "libglib-2.0.so" })
    {
        // The handle is kept on purpose: the library is never to be closed.
        [[maybe_unused]] auto* handle = ::dlopen (name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD | RTLD_NODELETE);
    }
   #endif
}

} // namespace tandrel::webview
