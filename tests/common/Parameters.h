#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Sets the parameter `id` of a processor's tree to a plain value (in the parameter's own range),
// as a host would: through the normalised value, with the listeners told.
inline void setPlainValue (juce::AudioProcessorValueTreeState& tree, const char* id, float plainValue)
{
    auto* param = tree.getParameter (id);
    jassert (param != nullptr);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}
