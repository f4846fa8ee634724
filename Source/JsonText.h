#pragma once

#include <JuceHeader.h>

// The JSON text the plug-in stores (a custom curve in its state, the user-shapes file):
// multi-line, numbers with at most 15 decimal places.
namespace JsonText
{
juce::String write (const juce::var& value);
} // namespace JsonText
