#pragma once

#include "PluginProcessor.h"

// The signal-path state the reference works on: a copy of a processor's, taken after prepareToPlay,
// which the reference then carries on by itself block after block.
struct ReferenceState : TandrelAudioProcessor::SignalPathCopy
{
    explicit ReferenceState (const TandrelAudioProcessor& p) : TandrelAudioProcessor::SignalPathCopy (p.signalPathCopy())
    {
        const auto display = p.displayValues();
        for (size_t i = 0; i < waveLow.size(); ++i)
        {
            waveLow[i] = display.waveLow[i].load();
            waveHigh[i] = display.waveHigh[i].load();
        }
        publishedGain = display.publishedGain.load();
        publishedPhase = display.publishedPhase.load();
        barQuarters = display.barQuarters.load();
        sidechainActive = display.sidechainActive.load();
    }

    // The display values the reference leaves, as the processor leaves its own.
    std::array<float, DisplayCapture::numBins> waveLow {}, waveHigh {};
    float publishedGain = 1.0f, publishedPhase = 0.0f, barQuarters = 4.0f;
    bool sidechainActive = false;
};

// The signal path of one block written the plain way: every step for one sample after the other,
// in the documented order, with nothing hoisted, split or vectorised. It works on `s` (the engine
// and display values included), with the processor's parameters, custom curve and capture flag, so a test can run it
// beside another processor's own processBlock and compare them bit for bit.
void referenceProcessBlock (TandrelAudioProcessor& p, ReferenceState& s, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
