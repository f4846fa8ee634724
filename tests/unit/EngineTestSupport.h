#pragma once

// A prepared processor driven block by block with a fake transport, for tests of the signal path.

#include "PluginProcessor.h"
#include "../common/Parameters.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace enginetest
{
// A play head whose answers the test sets. While `advance` is on and the transport plays, the song
// position moves on by each block's length after the block.
class FakePlayHead final : public juce::AudioPlayHead
{
public:
    FakePlayHead()
    {
        info.setBpm (120.0);
        info.setIsPlaying (true);
        info.setPpqPosition (0.0);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    }

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        return info;
    }

    void blockDone (int numSamples, double sampleRate)
    {
        if (! advance || ! info.getIsPlaying())
            return;
        if (const auto ppq = info.getPpqPosition())
            info.setPpqPosition (*ppq + (double) numSamples * info.getBpm().orFallback (120.0) / 60.0 / sampleRate);
    }

    PositionInfo info;
    bool hasPosition = true;
    bool advance = true;
};

// Counts the latency reports the host would see.
struct LatencyCounter final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        if (details.latencyChanged)
            reported.push_back (p->getLatencySamples());
    }
    std::vector<int> reported;
};

struct Rig
{
    explicit Rig (double sampleRate = 48000.0, int blockSize = 512, bool sidechain = false)
    {
        if (sidechain)
            p.getBus (true, 1)->enable (true);
        p.setPlayHead (&head);
        prepare (sampleRate, blockSize);
    }

    ~Rig() { p.setPlayHead (nullptr); }

    void prepare (double sampleRate, int blockSize)
    {
        rate = sampleRate > 0.0 ? sampleRate : 44100.0;
        p.prepareToPlay (sampleRate, blockSize);
    }

    // Sets a parameter to a plain value, as the host would.
    void set (const char* id, float plainValue) { setPlainValue (p.apvts, id, plainValue); }

    // The signal path's state after the last block, read-only.
    TandrelAudioProcessor::SignalPathState path() const { return p.signalPathState(); }

    // The display values after the last block, read-only.
    TandrelAudioProcessor::DisplayValues display() const { return p.displayValues(); }

    // The latency the host knows once the message thread's latency timer has run.
    int hostLatency()
    {
        p.reportLatencyToHost();
        return p.getLatencySamples();
    }

    int numMain() const { return p.getChannelCountOfBus (true, 0); }
    int numSide() const { return p.getBusCount (true) > 1 ? p.getChannelCountOfBus (true, 1) : 0; }

    // A block buffer: main channels, then sidechain channels, silent.
    juce::AudioBuffer<float> makeBuffer (int numSamples) const
    {
        juce::AudioBuffer<float> b (juce::jmax (1, numMain() + numSide()), numSamples);
        b.clear();
        return b;
    }

    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        p.processBlock (buffer, midi);
        head.blockDone (buffer.getNumSamples(), rate);
    }

    void process (juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer none;
        process (buffer, none);
    }

    // Runs one silent block and returns it.
    juce::AudioBuffer<float> run (int numSamples)
    {
        auto b = makeBuffer (numSamples);
        process (b);
        return b;
    }

    void makeCustomCurve (const char* nodesJson, bool step)
    {
        auto* options = new juce::DynamicObject();
        options->setProperty ("interp", step ? "step" : "smooth");
        p.setCustomCurve (juce::JSON::parse (nodesJson), juce::var (options));
    }

    TandrelAudioProcessor p;
    FakePlayHead head;
    double rate = 48000.0;
};

// Uniform noise in -amplitude..amplitude, repeatable.
inline void fillNoise (juce::AudioBuffer<float>& b, int firstChannel, int numChannels, float amplitude, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    for (int c = firstChannel; c < firstChannel + numChannels; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, dist (rng));
}

inline juce::MidiBuffer noteOn (int samplePosition, int velocity, int channel = 1)
{
    juce::MidiBuffer m;
    m.addEvent (juce::MidiMessage::noteOn (channel, 60, (juce::uint8) velocity), samplePosition);
    return m;
}
} // namespace enginetest
