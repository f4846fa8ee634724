#pragma once

#include <cmath>
#include <cstdint>

// The output's band split: a one-pole low-pass crossover divides each channel into the part below
// it, which takes the gain in full, and the rest, which takes a share of the reduction that grows
// with "band" [normalised, 0..1]: none at 0, all of it at 1. The display splits its own signal with
// the same coefficient.
struct BandSplit
{
    static constexpr float lowestCutoffHz = 60.0f;    // [Hz] crossover at band 0
    static constexpr float cutoffRange = 16.666666f;  // [ratio] of the crossover at band 1 (about 1 kHz) to band 0
    static constexpr double preparedCutoffHz = 250.0; // [Hz] crossover after prepare, until a block sets one
    static constexpr float cutoffToleranceHz = 0.5f;  // [Hz] a crossover this close to the last keeps its coefficient
    static constexpr float topMargin = 0.001f;        // [normalised] band closer than this to 1 applies the gain whole

    float bandCoef = 0.0f;          // [normalised] one-pole coefficient of the crossover
    float lastBandCutoffHz = -1.0f; // [Hz] crossover bandCoef was computed for
    float bandLowState[2] {};       // low-pass state of each channel

    // [Hz] crossover for a band value [normalised].
    static float cutoffHz (float band) noexcept { return lowestCutoffHz * std::pow (cutoffRange, band); }

    // [normalised] one-pole coefficient of a crossover [Hz] at a sample rate [Hz].
    static float coefficient (double cutoffHz, double sampleRate) noexcept
    {
        constexpr double twoPi = 6.283185307179586476925286766559;
        return 1.0f - (float) std::exp (-twoPi * cutoffHz / sampleRate);
    }

    // Whether a band value [normalised] applies the gains to the whole signal, without a split.
    static bool appliesWhole (float band) noexcept { return 1.0f - band < topMargin; }

    // [normalised] gain of the part above the crossover for a gain g and a band value.
    static float highGain (float g, float band) noexcept { return (1.0f - g) * (1.0f - band) + g; }

    void prepare (double sampleRate) noexcept
    {
        bandCoef = coefficient (preparedCutoffHz, sampleRate);
        lastBandCutoffHz = (float) preparedCutoffHz;
        reset();
    }

    void reset() noexcept { bandLowState[0] = bandLowState[1] = 0.0f; }

    // Moves the crossover to cutoffHz [Hz] when it lies more than the tolerance from the last.
    void setCutoff (float cutoffHz, double sampleRate) noexcept
    {
        if (std::abs (cutoffHz - lastBandCutoffHz) > cutoffToleranceHz)
        {
            bandCoef = coefficient ((double) cutoffHz, sampleRate);
            lastBandCutoffHz = cutoffHz;
        }
    }

    // Splits n samples of up to two channels, out[c][k] from in[c][k] (which it may be) with
    // gains[k] and the band value.
    inline void process (int numChannels, const float* const* in, float* const* out, const float* gains, int n,
                         float band) noexcept
    {
        const float coef = bandCoef;
        float state[2] { bandLowState[0], bandLowState[1] };
        for (int k = 0; k < n; ++k)
        {
            const float hg = highGain (gains[k], band);
            for (int c = 0; c < numChannels; ++c)
            {
                const float x = in[c][k];
                const float lp = state[c] + (x - state[c]) * coef;
                state[c] = lp;
                out[c][k] = lp * gains[k] + (x - lp) * hg;
            }
        }
        bandLowState[0] = state[0];
        bandLowState[1] = state[1];
    }
};
