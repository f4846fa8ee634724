#pragma once

#include "PluginProcessor.h"

// The signal-path state the reference works on: a copy of a processor's, taken after prepareToPlay,
// which the reference then carries on by itself block after block.
struct ReferenceState : TandrelAudioProcessor::SignalPathCopy
{
    explicit ReferenceState (const TandrelAudioProcessor& p) : TandrelAudioProcessor::SignalPathCopy (p.signalPathCopy()) {}
};

// The signal path of one block written the plain way: every step for one sample after the other,
// in the documented order, with nothing hoisted, split or vectorised. It works on `s` (the engine
// included), with the processor's parameters, custom curve and display values, so a test can run it
// beside another processor's own processBlock and compare them bit for bit.
void referenceProcessBlock (TandrelAudioProcessor& p, ReferenceState& s, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
