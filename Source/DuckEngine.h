#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "DuckKernelSet.h"
#include "dsp/CycleClock.h"
#include "dsp/ShapeTable.h"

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

    // The table played. The editor reads it while blocks run, so it is an atomic; copying the
    // record (a copy carries the engine's state on by itself) copies the pointer as it stands.
    struct TablePointer : std::atomic<const float*>
    {
        using std::atomic<const float*>::atomic;
        using std::atomic<const float*>::operator=;
        TablePointer (const TablePointer& other) noexcept : std::atomic<const float*> (other.load (std::memory_order_relaxed)) {}
        TablePointer& operator= (const TablePointer& other) noexcept
        {
            store (other.load (std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };

    TablePointer table { nullptr };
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

    // Position within the current rate step (after swing, before nudge) or within the current
    // triggered pass: what the display shows as the playhead.
    inline float displayPhase() const noexcept;

    // Loop position warped by swing so that each half of the loop plays one whole pass.
    static inline double warpLoopPosition (double loopPos, double pivot) noexcept
    {
        return loopPos < pivot ? loopPos / pivot : (loopPos - pivot) / (1.0 - pivot);
    }

    double swingPivot() const noexcept { return CycleClock::swingPivot (swing); }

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
// Depth factor of MIDI velocity (the dynamic targets are DuckKernels::dynamicTargets).
namespace DuckDynamics
{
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
// The forms of the vector kernels this processor runs (lane counts and instruction sets), the
// widest being in use. Every form gives the same bits; useForm (0 .. formCount() - 1, narrowest
// first) exists so that each can be tested and measured on one machine. Not to be called while
// blocks run.
int formCount() noexcept;
const Set& useForm (int index) noexcept;

// Largest absolute value per sample over the channels, from `start`; 0 without channels.
void peak (const float* const* channels, int numChannels, int start, int n, float* out) noexcept;

// out = in * gains, sample by sample (out may be in).
void multiply (float* out, const float* in, const float* gains, int n) noexcept;

// Dynamic targets of the detector's envelopes (1 + 0.55 tanh of their level difference in dB / 9,
// at most 1.3; 1 in silence) and the release coefficient of each target.
void dynamicTargets (const float* fastEnv, const float* slowEnv, int n, float releaseFastCoef, float releaseSlowCoef,
                     float* target, float* releaseCoef) noexcept;

// Curve levels of synced loop positions (each in [0, 1)) as DuckEngine::nextGain reads them from
// a table, and, when `phase` is not null, the warped positions the display shows.
void loopLevels (const double* loopPos, int n, const LoopWarp& warp, const float* table, int32_t mask, float* level,
                 float* phase) noexcept;
} // namespace DuckKernels

//==============================================================================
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
            s = ShapeTable::levelAt (t, (float) x);
        }

        if (freeRun || hostPlaying)
            CycleClock::stepLoop (loopPhase, loopInc);
    }
    else if (! oneShotDone)
    {
        if (t != nullptr)
            s = ShapeTable::levelAt (t, (float) oneShotPhase);
        CycleClock::stepPass (oneShotPhase, oneShotDone, oneShotInc);
    }

    const float d = std::max (std::min (depth * dynamicScale, 1.0f), 0.0f);
    const float wet = 1.0f - d * (1.0f - s);
    const float target = 1.0f - (1.0f - wet) * mix;
    gain = gain + (target - gain) * (float) smoothCoef;
    return gain;
}
