#pragma once

#include <cmath>

// Dynamic mode's detector: a fast envelope of the detector's peak [linear], a slow envelope of the
// fast one, and the depth factor [normalised, 0.35..1.3] that follows the dynamic target of their
// level difference (DuckKernels::dynamicTargets), rising fast and falling slowly. It runs in
// every mode, so that switching dynamic mode on finds it settled.
struct DynamicsDetector
{
    static constexpr double fastAttackSeconds = 0.0008;     // [s] rise of the fast envelope and of the depth factor
    static constexpr double fastReleaseSeconds = 0.025;     // [s] fall of the fast envelope
    static constexpr double depthReleaseFastSeconds = 0.06; // [s] quickest fall of the depth factor (target 1 or more)
    static constexpr double depthReleaseSlowSeconds = 0.42; // [s] slowest fall of the depth factor (target 0.6 or less)
    static constexpr double slowAttackSeconds = 0.5;        // [s] rise of the slow envelope
    static constexpr double slowReleaseSeconds = 2.0;       // [s] fall of the slow envelope

    // [normalised] one-pole coefficients of those time constants
    float fastAttackCoef = 0.0f, fastReleaseCoef = 0.0f, dynReleaseFastCoef = 0.0f, dynReleaseSlowCoef = 0.0f,
          slowAttackCoef = 0.0f, slowReleaseCoef = 0.0f;
    float fastEnv = 0.0f; // [linear]
    float slowEnv = 0.0f; // [linear]
    float dynState = 1.0f; // [normalised] the depth factor

    // [normalised] coefficient of a one-pole filter of time constant `seconds` [s] at a sample rate [Hz],
    // computed in double precision.
    static float onePoleCoefficient (double seconds, double sampleRate) noexcept
    {
        return (float) (1.0 - std::exp (-1.0 / (seconds * sampleRate)));
    }

    void prepare (double sampleRate) noexcept
    {
        fastAttackCoef = onePoleCoefficient (fastAttackSeconds, sampleRate);
        fastReleaseCoef = onePoleCoefficient (fastReleaseSeconds, sampleRate);
        dynReleaseFastCoef = onePoleCoefficient (depthReleaseFastSeconds, sampleRate);
        dynReleaseSlowCoef = onePoleCoefficient (depthReleaseSlowSeconds, sampleRate);
        slowAttackCoef = onePoleCoefficient (slowAttackSeconds, sampleRate);
        slowReleaseCoef = onePoleCoefficient (slowReleaseSeconds, sampleRate);
        reset();
    }

    void reset() noexcept
    {
        fastEnv = slowEnv = 0.0f;
        dynState = 1.0f;
    }

    // One sample of both envelopes from the detector's peak a [linear], on working copies fe and
    // se, with the coefficients fa, fr (fast attack and release) and sa, sr (slow). Both products
    // come first: the choice between them is then the only step the chain waits for.
    static inline void stepEnvelopes (float a, float& fe, float& se, float fa, float fr, float sa, float sr) noexcept
    {
        const float rise = a - fe;
        fe += a > fe ? rise * fa : rise * fr;
        const float towards = fe - se;
        se += fe > se ? towards * sa : towards * sr;
    }

    // One step of the depth factor ds towards target[k]: it rises with the attack coefficient and
    // falls with release[k], which is read only when it falls.
    static inline float stepDepth (float ds, const float* target, const float* release, int k, float attack) noexcept
    {
        const float t = target[k];
        return ds + (t - ds) * (t >= ds ? attack : release[k]);
    }
};
