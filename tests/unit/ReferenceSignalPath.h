#pragma once

#include "PluginProcessor.h"

// The signal path of one block written the plain way: every step for one sample after the other,
// in the documented order, with nothing hoisted, split or vectorised. It works on a processor's
// state, so a test can run it beside the processor's own processBlock and compare them bit for bit.
void referenceProcessBlock (TandrelAudioProcessor& p, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
