#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// The audio trigger: fires on a transient of the detector's peak [linear], when a fast peak
// envelope rises well above its own average, at most once per hold-off.
struct TransientTrigger
{
    static constexpr double peakFallSeconds = 0.003; // [s] time constant of the peak envelope's fall
    static constexpr double averageSeconds = 0.1;    // [s] time constant of its average
    static constexpr double holdOffSeconds = 0.05;   // [s] shortest time from one firing to the next
    static constexpr float riseRatio = 1.8f;         // [ratio] of the envelope to its average above which it fires
    static constexpr float minimumPeak = 0.02f;      // [linear] envelope at or below which it never fires

    float triggerEnv = 0.0f;      // [linear] peak envelope
    float triggerSlowEnv = 0.0f;  // [linear] its average
    int32_t triggerHoldOff = 0;   // [samples] to wait before it may fire again
    float triggerDecay = 0.0f;    // [factor] per sample of the envelope's fall
    float triggerSlowCoef = 0.0f; // [normalised] one-pole coefficient of the average
    int32_t holdLength = 0;       // [samples] of the hold-off

    void prepare (double sampleRate) noexcept
    {
        triggerDecay = (float) std::exp (-1.0 / (peakFallSeconds * sampleRate));
        triggerSlowCoef = 1.0f - (float) std::exp (-1.0 / (averageSeconds * sampleRate));
        holdLength = (int32_t) (holdOffSeconds * sampleRate);
        reset();
    }

    void reset() noexcept
    {
        triggerEnv = triggerSlowEnv = 0.0f;
        triggerHoldOff = 0;
    }

    // Working copies of the state and coefficients, for a loop that keeps them in registers.
    struct State
    {
        float env, slow;
        int32_t holdOff;
        float decay, slowCoef;
        int32_t holdLength;
    };

    State state() const noexcept
    {
        return { triggerEnv, triggerSlowEnv, triggerHoldOff, triggerDecay, triggerSlowCoef, holdLength };
    }

    void keep (const State& s) noexcept
    {
        triggerEnv = s.env;
        triggerSlowEnv = s.slow;
        triggerHoldOff = s.holdOff;
    }

    // One sample with its detector peak [linear]: true when the trigger fires.
    static inline bool step (State& s, float peak) noexcept
    {
        s.env = std::max (s.env * s.decay, peak);
        s.slow += (s.env - s.slow) * s.slowCoef;
        if (s.holdOff > 0)
            --s.holdOff;
        if (s.holdOff <= 0 && s.env > riseRatio * s.slow && s.env > minimumPeak)
        {
            s.holdOff = s.holdLength;
            return true;
        }
        return false;
    }
};
