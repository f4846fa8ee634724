#pragma once

#include <juce_core/juce_core.h>

// Arguments of the custom-curve calls as the editor passes them on from the page.
inline juce::var json (const char* text) { return juce::JSON::parse (text); }

// The options object {"interp": mode}.
inline juce::var interp (const char* mode)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("interp", mode);
    return o;
}
