#pragma once

#include <JuceHeader.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

// The lookahead: delays up to two channels by a number of samples [samples] through a ring that
// runs on from block to block, while the gains are not delayed.
struct LookaheadDelay
{
    static constexpr double maxLookaheadSeconds = 0.012; // [s] longest lookahead
    static constexpr int32_t spareSamples = 2;          // [samples] of ring beyond the longest lookahead

    juce::AudioBuffer<float> lookaheadDelay; // the ring: a channel per output channel, delayLength samples
    int32_t delayWritePos = 0;               // [samples] next write index of the ring
    int32_t delayLength = 0;                 // [samples] ring length

    // Sizes the ring for a sample rate [Hz] (keeping its memory when the size stays) and silences it.
    static int32_t ringLengthAt (double sampleRate) noexcept
    {
        return (int32_t) std::ceil (maxLookaheadSeconds * sampleRate) + spareSamples;
    }

    void prepare (double sampleRate, int numChannels)
    {
        delayLength = ringLengthAt (sampleRate);
        const int ringChannels = std::max (1, numChannels);
        if (lookaheadDelay.getNumChannels() != ringChannels || lookaheadDelay.getNumSamples() != delayLength)
            lookaheadDelay.setSize (ringChannels, delayLength);
        reset();
    }

    void reset() noexcept
    {
        lookaheadDelay.clear();
        delayWritePos = 0;
    }

    // Channels the ring holds: those prepare sized it for, none before.
    int numChannels() const noexcept { return lookaheadDelay.getNumChannels(); }

    // [samples] longest delay the ring holds: after prepare, maxDelayAt (its rate).
    int maxDelay() const noexcept { return delayLength - 1; }
    static int maxDelayAt (double sampleRate) noexcept { return ringLengthAt (sampleRate) - 1; }

    // Moves on by n samples without channels to delay.
    void skip (int n) noexcept { delayWritePos = (int32_t) ((delayWritePos + (int64_t) n) % delayLength); }

    // Delays m samples from `start` of the channels by `delay` [samples, 1..maxDelay()] into
    // delayed[c][0 .. m - 1], and writes them into the ring.
    void process (float* const* channels, int numChannels, int start, int m, int delay, float* const* delayed) noexcept
    {
        // Each delayed sample is the input `delay` writes back: from this run's own input once the
        // run is that long, else from the ring, read before this run's input goes in.
        const int fromRing = std::min (m, delay);
        for (int c = 0; c < numChannels; ++c)
        {
            const float* ring = lookaheadDelay.getReadPointer (c);
            int r = delayWritePos - delay;
            if (r < 0)
                r += delayLength;
            const int first = std::min (fromRing, delayLength - r);
            std::copy (ring + r, ring + r + first, delayed[c]);
            std::copy (ring, ring + (fromRing - first), delayed[c] + first);
            std::copy (channels[c] + start, channels[c] + start + (m - fromRing), delayed[c] + fromRing);
        }

        // The run's input goes in; of a run longer than the ring only the last delayLength samples stay.
        const int kept = std::min (m, delayLength);
        const int w = (delayWritePos + (m - kept)) % delayLength;
        for (int c = 0; c < numChannels; ++c)
        {
            float* ring = lookaheadDelay.getWritePointer (c);
            const float* in = channels[c] + start + (m - kept);
            const int first = std::min (kept, delayLength - w);
            std::copy (in, in + first, ring + w);
            std::copy (in + first, in + kept, ring);
        }
        delayWritePos = (delayWritePos + m) % delayLength;
    }
};
