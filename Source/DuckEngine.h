#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

// Per-sample gain generator: plays a shape table over a synced loop or a triggered pass
// and turns the level into a smoothed gain.
//
// The arithmetic follows fixed precisions (phases and coefficients in double, levels and gains
// in single precision), so the same inputs give the same gains on every platform.
struct DuckEngine
{
    enum Mode : int32_t
    {
        sync = 0,
        midi = 1,
        audio = 2
    };

    std::atomic<const float*> table { nullptr };
    int32_t mask = 2047;
    double sampleRate = 44100.0;
    double cycleQuarters = 1.0;
    double oneShotPhase = 0.0;
    double loopPhase = 0.0;
    double oneShotInc = 0.0;
    double loopInc = 0.0;
    double bpm = 120.0;
    double smoothCoef = 0.2;
    float depth = 1.0f;
    float mix = 1.0f;
    float smooth = 0.2f;
    float gain = 1.0f;
    float dynamicScale = 1.0f;
    float swing = 0.0f;
    float nudge = 0.0f;
    int32_t mode = sync;
    bool oneShotDone = false;
    bool freeRun = true;
    bool hostPlaying = false;

    // What the host's transport said for one block.
    struct Transport
    {
        double tempo = 120.0;   // quarter notes per minute as reported (120 when not reported)
        bool playing = false;
        bool hasPpq = false;
        double ppq = 0.0;       // song position in quarter notes, when hasPpq
    };

    static constexpr double minCycleQuarters = 0.03125;

    // Computes the next sample's gain, advances the phase and stores the gain in `gain`.
    // The processor computes the same values for whole runs of samples at once (DuckKernels).
    inline float nextGain() noexcept;

    // Shape-table level at position x (only its fractional part counts); 1 without a table.
    static inline float levelAt (const float* t, int32_t tableMask, float x) noexcept;

    // Position within the current rate step (after swing, before nudge) or within the current
    // triggered pass: what the display shows as the playhead.
    inline float displayPhase() const noexcept;

    // Loop position warped by swing so that each half of the loop plays one whole pass.
    static inline double warpLoopPosition (double loopPos, double pivot) noexcept
    {
        return loopPos < pivot ? loopPos / pivot : (loopPos - pivot) / (1.0 - pivot);
    }

    double swingPivot() const noexcept { return 0.5 + 0.25 * (double) swing; }

    // One-pole smoothing coefficient of the gain for a smoothing amount of 0..1 (0.4 ms to 22 ms).
    static double smoothingCoefficient (float smoothAmount, double rate) noexcept
    {
        const double tau = 0.0004 + 0.0216 * (double) smoothAmount;
        return 1.0 - std::exp (-1.0 / (tau * rate));
    }

    // Step length in quarter notes from the length q of the rate choice and the "ratemod" index.
    static double stepQuarters (double q, int ratemodIndex) noexcept
    {
        const double m = ratemodIndex == 1 ? 2.0 / 3.0 : (ratemodIndex >= 2 ? 1.5 : 1.0);
        return std::max (m * q, minCycleQuarters);
    }

    // Sets tempo, increments and play state for a block with the given step length, and locks the
    // synced loop to the song position when the transport reports one.
    void applyCycleTiming (double stepLengthQuarters, const Transport& transport) noexcept
    {
        cycleQuarters = stepLengthQuarters;
        bpm = transport.tempo > 1.0 ? transport.tempo : 120.0;
        oneShotInc = bpm / 60.0 / sampleRate / cycleQuarters;
        loopInc = oneShotInc * 0.5;
        hostPlaying = transport.playing;

        if (mode == sync && transport.hasPpq)
        {
            const double loopQuarters = 2.0 * cycleQuarters;
            double r = std::fmod (transport.ppq, loopQuarters);
            if (r < 0.0)
                r += loopQuarters;
            loopPhase = r / loopQuarters;
        }
    }
};

//==============================================================================
// Single-precision logarithm and hyperbolic tangent for the dynamic-mode detector.
//
// Branch-free so that loops over many samples vectorise, and written out here rather than taken
// from the C library so that every platform computes the same values. Both stay within two units
// in the last place of the exact result (the C library's single-precision versions are no closer).
namespace DuckMath
{
template <typename To, typename From>
inline To bitCast (From from) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To to;
    std::memcpy (&to, &from, sizeof (To));
    return to;
}

// Base-10 logarithm of a positive, finite, normal x.
inline float log10 (float x) noexcept
{
    // x = 2^e * m with m in [sqrt(1/2), sqrt(2)), then a polynomial in f = m - 1.
    const uint32_t bits = bitCast<uint32_t> (x);
    int32_t e = (int32_t) (bits >> 23) - 127;
    uint32_t mantissa = (bits & 0x7fffffu) | 0x3f800000u;
    const int32_t above = mantissa > 0x3fb504f3u ? 1 : 0;
    mantissa -= (uint32_t) above << 23;
    e += above;

    const float f = bitCast<float> (mantissa) - 1.0f;
    const float z = f * f;
    const float z2 = z * z;
    const float p01 = 3.3333331174e-1f + f * -2.4999993993e-1f;
    const float p23 = 2.0000714765e-1f + f * -1.6668057665e-1f;
    const float p45 = 1.4249322787e-1f + f * -1.2420140846e-1f;
    const float p67 = 1.1676998740e-1f + f * -1.1514610310e-1f;
    const float p = (p01 + z * p23) + z2 * ((p45 + z * p67) + z2 * 7.0376836292e-2f);
    const float y = p * f * z - 0.5f * z; // ln(1 + f) - f

    // log10(x) = (f + y) log10(e) + e log10(2), with both constants split for accuracy.
    const float fe = (float) e;
    float r = (f + y) * 7.00731903251827651129e-4f;
    r += y * 4.3359375e-1f;
    r += f * 4.3359375e-1f;
    r += fe * 2.48745663981195213739e-4f;
    r += fe * 3.0078125e-1f;
    return r;
}

// e^x for 0 <= x <= 88.
inline float expNonNegative (float x) noexcept
{
    const int32_t n = (int32_t) (x * 1.44269504088896341f + 0.5f); // round(x / ln 2)
    const float fn = (float) n;
    x -= fn * 0.693359375f;
    x -= fn * -2.12194440e-4f;
    const float z = x * x;
    const float q0 = 5.0000001201e-1f + x * 1.6666665459e-1f;
    const float q1 = 4.1665795894e-2f + x * 8.3334519073e-3f;
    const float q2 = 1.3981999507e-3f + x * 1.9875691500e-4f;
    const float y = (q0 + z * q1 + z * z * q2) * z + x + 1.0f;
    return y * bitCast<float> ((uint32_t) (n + 127) << 23);
}

inline float tanh (float x) noexcept
{
    const float a = std::fabs (x);

    // Below 0.625: an odd polynomial.
    const float s = x * x;
    const float s2 = s * s;
    const float pa = -3.33332819422e-1f + s * 1.33314422036e-1f;
    const float pb = -5.37397155531e-2f + s * 2.06390887954e-2f;
    const float small = (pa + s2 * (pb + s2 * -5.70498872745e-3f)) * s * x + x;

    // From 0.625: 1 - 2 / (e^2a + 1); beyond 10 that is 1 in single precision.
    const float clamped = a < 10.0f ? a : 10.0f;
    const float big = 1.0f - 2.0f / (expNonNegative (clamped + clamped) + 1.0f);
    const float signedBig = x < 0.0f ? -big : big;
    return a >= 0.625f ? signedBig : small;
}
} // namespace DuckMath

//==============================================================================
// Depth factors of dynamic mode and of MIDI velocity.
namespace DuckDynamics
{
// Level difference of the fast over the slow envelope in decibels divided by 9, or 0 in silence
// (a slow envelope of 0.0001 or less).
inline float levelDifference (float fastEnv, float slowEnv) noexcept
{
    float r = fastEnv / slowEnv;
    r = r > 0.0001f ? r : 0.0001f; // at least 0.0001 (-80 dB)
    r = slowEnv > 0.0001f ? r : 1.0f;
    return DuckMath::log10 (r) * 20.0f * 0.11111111f;
}

// Target of the dynamic depth factor for a level difference y: 1 + 0.55 tanh(y) limited to
// 0.35..1.3. Silence (y = 0) gives exactly 1, and as tanh never falls below -1 the target never
// falls below 0.45, so the lower limit never acts.
inline float targetFor (float y) noexcept
{
    const float t = 1.0f + 0.55f * DuckMath::tanh (y);
    return t < 1.3f ? t : 1.3f;
}

inline float target (float fastEnv, float slowEnv) noexcept
{
    return targetFor (levelDifference (fastEnv, slowEnv));
}

// Smoothing coefficient of a falling depth factor: from the 60 ms coefficient at a target of 1
// or more to the 420 ms one at 0.6 or less.
inline float releaseCoefficient (float target, float fastCoef, float slowCoef) noexcept
{
    float q = (1.0f - target) * 2.5f;
    q = q < 1.0f ? q : 1.0f;
    q = q > 0.0f ? q : 0.0f;
    return fastCoef + (slowCoef - fastCoef) * q;
}

// Depth factor of a note-on's velocity (1..127).
inline float velocityFactor (int velocity) noexcept
{
    const float v = (float) velocity * (1.0f / 127.0f);
    return std::max (std::min (v * 0.9f + 0.45f, 1.3f), 0.35f);
}
} // namespace DuckDynamics

//==============================================================================
// The per-sample work of a block that has no chain from one sample to the next, run over short
// runs of samples so that it vectorises. Each gives exactly the values the per-sample form gives.
namespace DuckKernels
{
// Keeps the vector kernels to at most maxLanes lanes (4 or 8; by default the widest the processor
// runs) and returns the lanes now in use. Every width gives the same bits; this exists
// so that each can be tested on one machine. Not to be called while blocks run.
int useLanes (int maxLanes) noexcept;

// x - floor(x) for -1 <= x < 2 (a nudged loop position), without a conversion to integer.
inline double fractionNear (double x) noexcept
{
    const double whole = x < 0.0 ? -1.0 : (x >= 1.0 ? 1.0 : 0.0);
    return x - whole;
}

// DuckEngine::levelAt for a table and 0 <= x <= 1, where floor(x) is 0 or 1 and the floor of
// the table position is its truncation.
inline float levelAtUnit (const float* t, int32_t mask, float x) noexcept
{
    const float f = x >= 1.0f ? x - 1.0f : x;
    const float pos = (float) (mask + 1) * f;
    const int32_t i0 = (int32_t) pos;
    const float frac = pos - (float) i0;
    const int32_t j0 = i0 & mask;
    const int32_t j1 = (j0 + 1) & mask;
    return t[j0] + (t[j1] - t[j0]) * frac;
}

// Largest absolute value per sample over the channels, from `start`; 0 without channels.
void peak (const float* const* channels, int numChannels, int start, int n, float* out) noexcept;

// Dynamic targets of the detector's envelopes (DuckDynamics::target) and the release
// coefficient of each target (DuckDynamics::releaseCoefficient).
void dynamicTargets (const float* fastEnv, const float* slowEnv, int n, float releaseFastCoef, float releaseSlowCoef,
                     float* target, float* releaseCoef) noexcept;
} // namespace DuckKernels

//==============================================================================
inline float DuckEngine::levelAt (const float* t, int32_t tableMask, float x) noexcept
{
    if (t == nullptr)
        return 1.0f;

    const float f = x - std::floor (x);
    const float pos = (float) (tableMask + 1) * f;
    const int32_t i0 = (int32_t) pos & tableMask;
    const int32_t i1 = (i0 + 1) & tableMask;
    return t[i0] + (t[i1] - t[i0]) * (pos - std::floor (pos));
}

inline float DuckEngine::displayPhase() const noexcept
{
    if (mode != sync)
        return (float) oneShotPhase;
    return (float) warpLoopPosition (loopPhase, swingPivot());
}

inline float DuckEngine::nextGain() noexcept
{
    const float* t = table.load (std::memory_order_relaxed);
    float s = 1.0f;

    if (mode == sync)
    {
        if (t != nullptr)
        {
            const double w = warpLoopPosition (loopPhase, swingPivot());
            double x = (double) nudge + w;
            x = x - std::floor (x);
            s = levelAt (t, mask, (float) x);
        }

        if (freeRun || hostPlaying)
        {
            loopPhase += loopInc;
            if (loopPhase >= 1.0)
                loopPhase -= 1.0;
        }
    }
    else if (! oneShotDone)
    {
        s = levelAt (t, mask, (float) oneShotPhase);
        oneShotPhase += oneShotInc;
        if (oneShotPhase >= 1.0)
        {
            oneShotPhase = 1.0;
            oneShotDone = true;
        }
    }

    const float d = std::max (std::min (depth * dynamicScale, 1.0f), 0.0f);
    const float wet = 1.0f - d * (1.0f - s);
    const float target = 1.0f - (1.0f - wet) * mix;
    gain = gain + (target - gain) * (float) smoothCoef;
    return gain;
}
