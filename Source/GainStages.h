#pragma once

#include <JuceHeader.h>

#include "DuckEngine.h"
#include "dsp/BandSplit.h"
#include "dsp/CycleClock.h"
#include "dsp/DisplayCapture.h"
#include "dsp/DynamicsDetector.h"
#include "dsp/ShapeTable.h"
#include "dsp/TransientTrigger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// The gain path of a block in three stages over runs of samples, which the processor schedules
// (TandrelAudioProcessor::renderRuns):
//   A  triggers, positions (a triggered pass reads its curve levels here) and the detector's
//      envelopes, one sample after the other;
//   V  a synced loop's curve levels, the gain targets of a fixed depth factor and the detector's
//      targets, vectorised over the run;
//   B  the smoothed depth factor and the gains, one sample after the other.
// However the stages of different runs are interleaved, every value comes out exactly as in the
// plain order, one sample after the other: its trigger, its dynamics, then DuckEngine::nextGain.

// Forward-only reader of a block's note-ons. Bytes are read in place, so no MIDI message is ever
// built (a long system-exclusive message would allocate).
class NoteOnCursor
{
public:
    // Positions count from sample `offset` of the block; the events before it were read already.
    NoteOnCursor (const juce::MidiBuffer& m, int offset)
        : it (offset > 0 ? m.findNextSamplePosition (offset) : m.cbegin()), end (m.cend()), first (offset)
    {
    }

    // Reads every event at or before sample i; returns true when one of them was a note-on
    // (velocity above 0, any channel), with the factor [normalised] of the last one's velocity.
    bool readUpTo (int i, float& velocityFactor) noexcept
    {
        bool noteOn = false;
        for (; it != end && (*it).samplePosition - first <= i; ++it)
        {
            const auto event = *it;
            if (event.numBytes >= 3 && (event.data[0] & 0xf0) == 0x90 && event.data[2] != 0)
            {
                noteOn = true;
                velocityFactor = DuckDynamics::velocityFactor (event.data[2]);
            }
        }
        return noteOn;
    }

    int nextPosition() const noexcept { return it != end ? (*it).samplePosition - first : std::numeric_limits<int>::max(); }

private:
    juce::MidiBufferIterator it, end;
    int first;
};

// What the stages of one run hand on to the next stage, per sample of the run.
struct GainRun
{
    static constexpr int maxLength = 64; // [samples]

    alignas (64) float peak[maxLength],        // [linear] the detector's peak over its channels
        fast[maxLength], slow[maxLength],      // [linear] the detector's envelopes after the sample
        target[maxLength], release[maxLength], // [normalised] the depth factor's target and falling coefficient
        level[maxLength],                      // [normalised] curve level
        phase[maxLength],                      // [normalised, 0..1] position the display shows
        velocity[maxLength],                   // [normalised] depth factor of the last note-on
        gainTarget[maxLength];                 // [normalised] gain target of a fixed depth factor
    alignas (64) double position[maxLength];   // [normalised, 0..1) synced loop position
    int start = 0;  // [samples] from the start of the block
    int length = 0; // [samples]
};

// A block's inputs and outputs outside the stages' record. Out-of-line calls take the addresses
// of the note cursor, the bins' writer and the loop warp, so these live outside the record: a
// record whose address escapes is no longer kept in registers.
struct GainBlock
{
    const float* const* detector; // the detector's channels: the sidechain's when there is one
    int numDetector;
    const float* main[2];         // the main channels, the display's signal
    int numMain;
    int numSamples;               // [samples]
    NoteOnCursor& notes;
    DisplayCapture::Writer& bins;
    const DuckKernels::LoopWarp& warp;
};

// The stages of one block, for a trigger kind (0 sync, 1 MIDI, 2 audio), a synced loop or a
// triggered pass, dynamic mode and display capture: working copies of the signal path's state
// carried from sample to sample, the block's fixed values, and an inline function per stage. A
// block holds its record as a local value and everything here is inlined, so the carried state
// stays in registers through the scheduler's loops.
template <int Trigger, bool Sync, bool Dynamic, bool Capture>
struct GainStages
{
    // Carried from sample to sample, named as the fields they copy; keep() writes them back.
    float fastEnv, slowEnv;                   // [linear] DynamicsDetector's envelopes
    float dynState;                           // [normalised] its depth factor
    float velocityScale;                      // [normalised] depth factor of the last note-on
    TransientTrigger::State transientTrigger; // the audio trigger's envelopes and hold-off
    double oneShotPhase;                      // [normalised, 0..1] DuckEngine's triggered pass
    bool oneShotDone;                         // the pass has reached 1
    double loopPhase;                         // [normalised, 0..1) DuckEngine's synced loop
    float gain;                               // [linear] the smoothed gain
    float dynamicScale;                       // [normalised] depth factor of the last gain
    float displayLowState;                    // [linear] the display's crossover low-pass

    // Fixed for the block.
    const float fastAttackCoef, fastReleaseCoef, slowAttackCoef, slowReleaseCoef; // [normalised]
    const float dynReleaseFastCoef, dynReleaseSlowCoef;                            // [normalised]
    const double oneShotInc, loopInc; // [per sample]
    const bool loopMoves;             // the host plays, or the loop runs free
    const float smoothCoef;           // [normalised] the gain's smoothing, in single precision as nextGain uses it
    const float depth, mix;           // [normalised]
    const float fixedDepth;           // [normalised] the depth at a depth factor of 1
    const float bandCoef, band;       // [normalised] the display's crossover coefficient and the band value
    const float monoDivisor;          // [channels] of the display's mono sum, at least 1
    const float* const table;         // the shape table, null for level 1
    const int32_t mask;               // [entries] the table's length less 1
    const GainBlock block;

    [[gnu::always_inline]] GainStages (const DynamicsDetector& detector, const TransientTrigger& trigger,
                                       const DuckEngine& engine, float velocity, float displayLow,
                                       const BandSplit& bandSplit, float bandValue, const GainBlock& io) noexcept
        : fastEnv (detector.fastEnv), slowEnv (detector.slowEnv), dynState (detector.dynState),
          velocityScale (velocity), transientTrigger (trigger.state()), oneShotPhase (engine.oneShotPhase),
          oneShotDone (engine.oneShotDone), loopPhase (engine.loopPhase), gain (engine.gain),
          dynamicScale (engine.dynamicScale), displayLowState (displayLow),
          fastAttackCoef (detector.fastAttackCoef), fastReleaseCoef (detector.fastReleaseCoef),
          slowAttackCoef (detector.slowAttackCoef), slowReleaseCoef (detector.slowReleaseCoef),
          dynReleaseFastCoef (detector.dynReleaseFastCoef), dynReleaseSlowCoef (detector.dynReleaseSlowCoef),
          oneShotInc (engine.oneShotInc), loopInc (engine.loopInc), loopMoves (engine.freeRun || engine.hostPlaying),
          smoothCoef ((float) engine.smoothCoef), depth (engine.depth), mix (engine.mix),
          fixedDepth (std::max (std::min (engine.depth * 1.0f, 1.0f), 0.0f)), bandCoef (bandSplit.bandCoef),
          band (bandValue), monoDivisor ((float) std::max (1, io.numMain)),
          table (engine.table.load (std::memory_order_relaxed)), mask (engine.mask), block (io)
    {
    }

    // Writes the carried state back into the units it was copied from.
    [[gnu::always_inline]] void keep (DynamicsDetector& detector, TransientTrigger& trigger, DuckEngine& engine,
                                      float& velocity, float& displayLow) const noexcept
    {
        detector.fastEnv = fastEnv;
        detector.slowEnv = slowEnv;
        detector.dynState = dynState;
        velocity = velocityScale;
        trigger.keep (transientTrigger);
        engine.oneShotPhase = oneShotPhase;
        engine.oneShotDone = oneShotDone;
        engine.loopPhase = loopPhase;
        engine.gain = gain;
        engine.dynamicScale = Dynamic ? dynamicScale : 1.0f;
        displayLow = displayLowState;
    }

    // Starts a run at sample `start` [samples] of the block, with the detector's peaks; false, and
    // the run untouched, when the block ends before it.
    [[gnu::always_inline]] bool beginRun (GainRun& run, int start) noexcept
    {
        if (start >= block.numSamples)
            return false;
        run.start = start;
        run.length = std::min (GainRun::maxLength, block.numSamples - start);
        DuckKernels::peak (block.detector, block.numDetector, start, run.length, run.peak);
        return true;
    }

    //==============================================================================
    // Stage A for sample k of a run.

    // A note-on or a transient restarts the triggered pass.
    [[gnu::always_inline]] void stepTriggers (GainRun& run, int k) noexcept
    {
        bool fire = false;
        if constexpr (Trigger == 1)
        {
            if (block.notes.nextPosition() <= run.start + k)
                fire = block.notes.readUpTo (run.start + k, velocityScale);
        }
        else if constexpr (Trigger == 2)
        {
            fire = TransientTrigger::step (transientTrigger, run.peak[k]);
        }
        if (fire)
        {
            oneShotPhase = 0.0;
            oneShotDone = false;
        }
        if constexpr (Trigger == 1 && Dynamic)
            run.velocity[k] = velocityScale;
    }

    // A synced loop's position (its level is read in stage V), or a triggered pass's level.
    [[gnu::always_inline]] void stepPosition (GainRun& run, int k) noexcept
    {
        if constexpr (Sync)
        {
            run.position[k] = loopPhase;
            if (loopMoves)
                CycleClock::stepLoop (loopPhase, loopInc);
        }
        else
        {
            float level = 1.0f;
            if constexpr (Capture)
                run.phase[k] = (float) oneShotPhase;
            if (table != nullptr && ! oneShotDone)
                level = ShapeTable::levelOfFraction (table, (float) oneShotPhase);
            if (! oneShotDone)
                CycleClock::stepPass (oneShotPhase, oneShotDone, oneShotInc);
            run.level[k] = level;
        }
    }

    [[gnu::always_inline]] void stepEnvelopes (GainRun& run, int k) noexcept
    {
        DynamicsDetector::stepEnvelopes (run.peak[k], fastEnv, slowEnv, fastAttackCoef, fastReleaseCoef, slowAttackCoef,
                                         slowReleaseCoef);
        run.fast[k] = fastEnv;
        run.slow[k] = slowEnv;
    }

    [[gnu::always_inline]] void stepA (GainRun& run, int k) noexcept
    {
        stepTriggers (run, k);
        stepPosition (run, k);
        stepEnvelopes (run, k);
    }

    //==============================================================================
    // Stage V for a whole run.

    [[gnu::always_inline]] void levels (GainRun& run) noexcept
    {
        if constexpr (Sync)
            DuckKernels::loopLevels (run.position, run.length, block.warp, table, mask, run.level,
                                     Capture ? run.phase : nullptr);
        if constexpr (! Dynamic)
            for (int k = 0; k < run.length; ++k)
                run.gainTarget[k] = 1.0f - (1.0f - (1.0f - fixedDepth * (1.0f - run.level[k]))) * mix;
    }

    // The depth factor's targets of the run's envelopes (a logarithm and a tanh per sample), and
    // their falling coefficients.
    [[gnu::always_inline]] void targets (const GainRun& run, float* target, float* release) noexcept
    {
        DuckKernels::dynamicTargets (run.fast, run.slow, run.length, dynReleaseFastCoef, dynReleaseSlowCoef, target,
                                     release);
    }

    [[gnu::always_inline]] void levelsAndTargets (GainRun& run) noexcept
    {
        levels (run);
        targets (run, run.target, run.release);
    }

    //==============================================================================
    // Stage B for sample k of a run.

    // The depth factor's step towards target[k], falling with release[k].
    [[gnu::always_inline]] void stepDepth (const float* target, const float* release, int k) noexcept
    {
        dynState = DynamicsDetector::stepDepth (dynState, target, release, k, fastAttackCoef);
    }

    // The gain into gains[k] and, with capture, the display's bins.
    [[gnu::always_inline]] void stepGain (GainRun& run, float* gains, int k) noexcept
    {
        float toward = run.gainTarget[k];
        if constexpr (Dynamic)
        {
            dynamicScale = std::max (std::min (Trigger == 1 ? run.velocity[k] : dynState, 1.5f), 0.0f);
            const float scaledDepth = std::max (std::min (depth * dynamicScale, 1.0f), 0.0f);
            const float wet = 1.0f - scaledDepth * (1.0f - run.level[k]);
            toward = 1.0f - (1.0f - wet) * mix;
        }
        gain = gain + (toward - gain) * smoothCoef;
        gains[k] = gain;

        if constexpr (Capture)
        {
            // The display: the input before any delay and gain, split like the output, each band
            // times the gain it gets, kept as the peak of the bin of this sample's phase.
            const int i = run.start + k;
            float mono = 0.0f;
            for (int c = 0; c < block.numMain; ++c)
                mono += block.main[c][i];
            mono /= monoDivisor;

            displayLowState += (mono - displayLowState) * bandCoef;
            const float low = std::abs (displayLowState) * gain;
            const float high = std::abs (mono - displayLowState) * BandSplit::highGain (gain, band);
            block.bins.raise (DisplayCapture::binOf (run.phase[k]), low, high);
        }
    }

    [[gnu::always_inline]] void stepB (GainRun& run, float* gains, int k) noexcept
    {
        stepDepth (run.target, run.release, k);
        stepGain (run, gains, k);
    }
};
