#pragma once

#include "PluginProcessor.h"

// The signal-path state the reference works on: a copy of a processor's, taken after prepareToPlay,
// which the reference then carries on by itself block after block.
struct ReferenceState
{
    explicit ReferenceState (const TandrelAudioProcessor& p)
    {
        const auto s = p.signalPathState();
        dynamics = s.dynamics;
        bandSplit = s.bandSplit;
        displayLowState = s.displayLowState;
        lookahead = s.lookahead;
        latencySamples = s.latencySamples;
        velocityScale = s.velocityScale;
        gainBuffer = s.gainBuffer;
        numBuiltInShapes = s.numBuiltInShapes;
        currentShapeIndex = s.currentShapeIndex;
        lastTriggerMode = s.lastTriggerMode;
        currentSampleRate = s.currentSampleRate;
        transientTrigger = s.transientTrigger;
    }

    DynamicsDetector dynamics;
    BandSplit bandSplit;
    float displayLowState = 0.0f;
    LookaheadDelay lookahead;
    int32_t latencySamples = 0;
    float velocityScale = 1.0f;
    std::vector<float> gainBuffer;
    int32_t numBuiltInShapes = 0;
    int32_t currentShapeIndex = 0, lastTriggerMode = -1;
    double currentSampleRate = 44100.0;
    TransientTrigger transientTrigger;
};

// The signal path of one block written the plain way: every step for one sample after the other,
// in the documented order, with nothing hoisted, split or vectorised. It works on `s` and on the
// processor's engine, parameters, custom curve and display values, so a test can run it beside
// another processor's own processBlock and compare them bit for bit.
void referenceProcessBlock (TandrelAudioProcessor& p, ReferenceState& s, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
