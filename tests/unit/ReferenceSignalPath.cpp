/*
 * Computes one block as the processor's signal path is expected to, one sample at a time in scalar
 * code, so tests can compare the engine's output and state against it. referenceProcessBlock reads
 * channel pointers and plain parameter values from the processor, updates the shape table,
 * crossover, trigger mode, transport timing and latency kept in ReferenceState, then runs a
 * per-sample pass that detects peaks and triggers, follows the dynamics envelopes and fills a gain
 * buffer from the engine. A second pass delays, splits and applies that gain in place.
 * ReferenceState carries over between calls, so blocks must be fed in order from one prepared
 * state.
 */
#include "ReferenceSignalPath.h"

#include "ReferenceDynamics.h"

#include <cmath>

namespace
{
// Bounds come first in the argument list, then the value.
float limit (float lo, float hi, float v) { return std::max (std::min (v, hi), lo); }

// NaN, the only value not equal to itself, gives 0; anything else is clamped to plus or minus 1e6
// so the cast to int cannot overflow, then truncated toward zero, so 2.9 gives 2 and -0.7 gives 0.
int toIndex (float v)
{
    if (! (v == v))
        return 0;
    return (int) limit (-1.0e6f, 1.0e6f, v);
}

constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;

// A parameter's plain value, as the block reads it.
float value (TandrelAudioProcessor& p, const char* id) { return p.apvts.getRawParameterValue (id)->load(); }
} // namespace

// Processes buffer in place and advances s; MIDI events are read in sample order, and only
// note-ons act.
void referenceProcessBlock (TandrelAudioProcessor& p, ReferenceState& s, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Denormals are flushed for the block, as the envelopes and filters decay toward zero.
    juce::ScopedNoDenormals noDenormals;
    auto& e = s.engine;
    const int n = buffer.getNumSamples();

    // Channels: at most two of the main bus, at most two of an enabled sidechain.
    float* mainCh[2] {};
    const float* sideCh[2] {};
    int numMain = 0, numSide = 0;
    {
        const int first = p.getChannelIndexInProcessBlockBuffer (true, 0, 0);
        // The count is limited by the bus size, by two and by the channels left in the buffer, and
        // max with 0 keeps a short buffer from giving a negative count.
        numMain = std::max (0, std::min ({ 2, p.getChannelCountOfBus (true, 0), buffer.getNumChannels() - first }));
        for (int c = 0; c < numMain; ++c)
            mainCh[c] = buffer.getWritePointer (first + c);
        // The sidechain only counts when a second input bus exists; a disabled bus has no
        // channels, so numSide stays 0.
        if (p.getBusCount (true) > 1)
        {
            const int firstSide = p.getChannelIndexInProcessBlockBuffer (true, 1, 0);
            numSide = std::max (0, std::min ({ 2, p.getChannelCountOfBus (true, 1), buffer.getNumChannels() - firstSide }));
            for (int c = 0; c < numSide; ++c)
                sideCh[c] = buffer.getWritePointer (firstSide + c);
        }
    }
    s.sidechainActive = numSide > 0;

    // Parameters.
    e.mix = limit (0.0f, 1.0f, value (p, "mix"));
    e.depth = limit (0.0f, 1.0f, value (p, "depth"));
    e.smooth = limit (0.0f, 1.0f, value (p, "smooth"));
    // One-pole coefficient for a time constant from 0.4 ms at smooth 0 to 22 ms at smooth 1; at 48
    // kHz and smooth 0.2 that is 0.00472 s or 226.56 samples, so the coefficient is 1 - e^(-1 /
    // 226.56), about 0.0044.
    e.smoothCoef = 1.0 - std::exp (-1.0 / ((0.0004 + 0.0216 * (double) e.smooth) * e.sampleRate));
    const int rateIndex = toIndex (value (p, "rate"));
    const int ratemodIndex = toIndex (value (p, "ratemod"));
    e.swing = limit (0.0f, 1.0f, value (p, "swing"));
    e.nudge = limit (-0.5f, 0.5f, value (p, "nudge"));
    const int curveIndex = toIndex (value (p, "curve"));
    const float bandValue = value (p, "band");
    const float b = bandValue < 0.0f ? 0.0f : std::min (bandValue, 1.0f);
    const bool dynamicOn = value (p, "dynamic") > 0.5f;
    const int tr = toIndex (value (p, "trigger"));
    const float lookaheadMs = value (p, "lookahead");

    // Table.
    const int k = std::max (std::min (curveIndex, s.numBuiltInShapes), 0);
    bool stepCustom = false;
    // The custom table is read on every block, since it can be republished between blocks; with
    // none published the first built-in shape plays.
    if (k == s.numBuiltInShapes)
    {
        const float* custom = p.customTable().published();
        e.table = custom != nullptr ? custom : p.curveLibrary().shapeTables[0].data();
        e.mask = 2047;
        s.currentShapeIndex = k;
        stepCustom = p.customTable().isStep();
    }
    else
    {
        // A built-in table is only swapped on a change of shape, so currentShapeIndex must hold
        // the last index chosen, custom included, so leaving custom always reloads.
        if (k != s.currentShapeIndex)
        {
            e.table = p.curveLibrary().shapeTables[(size_t) std::min (k, s.numBuiltInShapes - 1)].data();
            e.mask = 2047;
            s.currentShapeIndex = k;
        }
    }
    // A step custom curve raises smoothing to at least 0.12 so the jumps between steps are
    // rounded, and the coefficient is recomputed from the raised value.
    if (stepCustom)
    {
        e.smooth = std::min (std::max (value (p, "smooth"), 0.12f), 1.0f);
        e.smoothCoef = 1.0 - std::exp (-1.0 / ((0.0004 + 0.0216 * (double) e.smooth) * e.sampleRate));
    }

    // Crossover.
    const float fc = 60.0f * std::pow (16.666666f, b);
    // Recomputed only when the cutoff moves by more than 0.5 Hz, so lastBandCutoffHz holds the
    // cutoff bandCoef was made for.
    if (std::abs (fc - s.bandSplit.lastBandCutoffHz) > 0.5f)
    {
        s.bandSplit.bandCoef = 1.0f - (float) std::exp (-twoPi * (double) fc / s.currentSampleRate);
        s.bandSplit.lastBandCutoffHz = fc;
    }

    // Trigger mode.
    const int t = std::max (std::min (tr, 2), 0);
    // Acts only on a new parameter value; switching to a triggered mode sets oneShotDone, so
    // nothing plays until the first trigger.
    if (t != s.lastTriggerMode)
    {
        if (e.mode != t)
        {
            e.mode = t;
            if (tr > 0)
                e.oneShotDone = true;
        }
        s.lastTriggerMode = t;
    }

    // Transport.
    double tempo = 120.0, ppq = 0.0, bar = 4.0;
    bool playing = false, hasPpq = false;
    if (auto* head = p.getPlayHead())
        if (const auto pos = head->getPosition())
        {
            if (const auto bpm = pos->getBpm(); bpm && std::isfinite (*bpm))
                tempo = *bpm;
            playing = pos->getIsPlaying();
            if (const auto q = pos->getPpqPosition(); q && std::isfinite (*q))
            {
                hasPpq = true;
                ppq = *q;
            }
            if (const auto sig = pos->getTimeSignature())
                bar = (double) sig->numerator * 4.0 / (double) std::max (sig->denominator, 1);
        }
    s.barQuarters = (float) bar;

    // Cycle timing.
    if (stepCustom)
        e.cycleQuarters = std::max (bar, 0.03125);
    else
    {
        const double q = TandrelAudioProcessor::kRateQuarters[std::max (std::min (rateIndex, 4), 0)];
        const double m = ratemodIndex == 1 ? 2.0 / 3.0 : (ratemodIndex >= 2 ? 1.5 : 1.0);
        e.cycleQuarters = std::max (m * q, 0.03125);
    }
    e.bpm = tempo > 1.0 ? tempo : 120.0;
    // Per-sample phase step for one cycle: at 120 BPM, 48 kHz and one quarter that is 2 / 48000 /
    // 1, about 4.17e-5; the loop runs at half, as its period is two cycles.
    e.oneShotInc = e.bpm / 60.0 / e.sampleRate / e.cycleQuarters;
    e.loopInc = e.oneShotInc * 0.5;
    e.hostPlaying = playing;
    // In sync mode with a host position the loop phase follows ppq modulo two cycles, and a
    // negative fmod result before the song start is wrapped, so L = 2 and ppq = -0.5 give r = 1.5
    // and phase 0.75.
    if (e.mode == 0 && hasPpq)
    {
        const double L = 2.0 * e.cycleQuarters;
        double r = std::fmod (ppq, L);
        if (r < 0.0)
            r += L;
        e.loopPhase = r / L;
    }

    // Latency.
    {
        // Lookahead is clamped to 0..12 ms, rounded to samples (5 ms at 48 kHz gives 240) and kept
        // below the delay length; only a change reaches setLatencySamples.
        const float seconds = lookaheadMs < 0.0f ? 0.0f : std::min (lookaheadMs, 12.0f) * 0.001f;
        int latency = (int) std::round ((float) s.currentSampleRate * seconds);
        latency = std::max (std::min (latency, s.lookahead.delayLength - 1), 0);
        if (latency != s.latencySamples)
        {
            s.latencySamples = latency;
            p.setLatencySamples (latency);
        }
    }

    // Grows only when a block is longer than any before; later shorter blocks reuse it.
    if ((size_t) n > s.gainBuffer.size())
        s.gainBuffer.resize ((size_t) n, 1.0f);

    const bool capture = p.displayValues().captureEnabled.load();
    if (capture)
    {
        // Display bins decay by e^(-n / (0.18 x rate)), a 180 ms time constant whatever the block
        // size.
        const float decay = (float) std::exp (-(double) n / (0.18 * s.currentSampleRate));
        for (int i = 0; i < 128; ++i)
        {
            s.waveLow[(size_t) i] = s.waveLow[(size_t) i] * decay;
            s.waveHigh[(size_t) i] = s.waveHigh[(size_t) i] * decay;
        }
    }

    // One sample after the other.
    auto event = midi.cbegin();
    for (int i = 0; i < n; ++i)
    {
        float peak = 0.0f;
        // Peak over the sidechain channels when it is active, otherwise over the main ones; it
        // feeds the audio trigger and the dynamics.
        if (numSide > 0)
            for (int c = 0; c < numSide; ++c)
                peak = std::max (peak, std::abs (sideCh[c][i]));
        else
            for (int c = 0; c < numMain; ++c)
                peak = std::max (peak, std::abs (mainCh[c][i]));

        // MIDI mode consumes the events up to this sample; a note-on restarts the one-shot and
        // sets a velocity scale of 0.9 v + 0.45 limited to 0.35..1.3, so v = 1 gives 1.35, held at
        // 1.3.
        if (tr == 1)
        {
            for (; event != midi.cend() && (*event).samplePosition <= i; ++event)
            {
                const auto message = (*event).getMessage();
                if (message.isNoteOn())
                {
                    e.oneShotPhase = 0.0;
                    e.oneShotDone = false;
                    s.velocityScale = limit (0.35f, 1.3f, message.getFloatVelocity() * 0.9f + 0.45f);
                }
            }
        }
        else if (tr >= 2)
        {
            // Audio mode keeps a decaying peak and a slower follower of it; a trigger needs the
            // hold-off spent, the peak above 1.8 times the follower and above 0.02, and then
            // blocks retriggers for 50 ms, 2400 samples at 48 kHz.
            s.transientTrigger.triggerEnv = std::max (s.transientTrigger.triggerEnv * s.transientTrigger.triggerDecay, peak);
            s.transientTrigger.triggerSlowEnv += (s.transientTrigger.triggerEnv - s.transientTrigger.triggerSlowEnv) * s.transientTrigger.triggerSlowCoef;
            if (s.transientTrigger.triggerHoldOff > 0)
                --s.transientTrigger.triggerHoldOff;
            if (s.transientTrigger.triggerHoldOff <= 0 && s.transientTrigger.triggerEnv > 1.8f * s.transientTrigger.triggerSlowEnv && s.transientTrigger.triggerEnv > 0.02f)
            {
                e.oneShotPhase = 0.0;
                e.oneShotDone = false;
                s.transientTrigger.triggerHoldOff = (int) (0.05 * s.currentSampleRate);
            }
        }

        const float a = std::abs (peak);
        // Each envelope uses its attack coefficient while its input is above it and its release
        // coefficient otherwise; the slow one follows the fast one.
        s.dynamics.fastEnv += (a - s.dynamics.fastEnv) * (a > s.dynamics.fastEnv ? s.dynamics.fastAttackCoef : s.dynamics.fastReleaseCoef);
        s.dynamics.slowEnv += (s.dynamics.fastEnv - s.dynamics.slowEnv) * (s.dynamics.fastEnv > s.dynamics.slowEnv ? s.dynamics.slowAttackCoef : s.dynamics.slowReleaseCoef);
        const float target = ReferenceDynamics::target (s.dynamics.fastEnv, s.dynamics.slowEnv);
        // A rising target uses the fast attack coefficient; a falling one blends from the fast to
        // the slow release coefficient as q = (1 - target) x 2.5 goes 0..1, so a target of 0.8
        // lands halfway.
        float c = s.dynamics.fastAttackCoef;
        if (target < s.dynamics.dynState)
        {
            const float q = limit (0.0f, 1.0f, (1.0f - target) * 2.5f);
            c = s.dynamics.dynReleaseFastCoef + (s.dynamics.dynReleaseSlowCoef - s.dynamics.dynReleaseFastCoef) * q;
        }
        s.dynamics.dynState += (target - s.dynamics.dynState) * c;

        float scale = 1.0f;
        // With dynamics on, MIDI mode scales by note velocity and the other modes by the dynamics
        // state; the result is limited to 0..1.5.
        if (dynamicOn)
            scale = tr == 1 ? s.velocityScale : s.dynamics.dynState;
        e.dynamicScale = limit (0.0f, 1.5f, scale);

        float phi = 0.0f;
        // phi is only needed for the display: the one-shot phase in triggered modes, otherwise the
        // loop phase warped around a pivot of 0.5 + 0.25 swing, so swing 1 maps phase 0.375 to
        // 0.5.
        if (capture)
        {
            if (e.mode != 0)
                phi = (float) e.oneShotPhase;
            else
            {
                const double pivot = 0.5 + 0.25 * (double) e.swing;
                phi = (float) (e.loopPhase < pivot ? e.loopPhase / pivot : (e.loopPhase - pivot) / (1.0 - pivot));
            }
        }

        // The engine's gain for this sample is kept for the output pass.
        const float g = e.nextGain();
        s.gainBuffer[(size_t) i] = g;

        if (capture)
        {
            // The display uses the undelayed mono mix with its own low-pass state, leaving the
            // audio crossover states alone; the bin is phi x 128 clamped to 0..127.
            float mono = 0.0f;
            for (int ch = 0; ch < numMain; ++ch)
                mono += mainCh[ch][i];
            mono /= (float) std::max (1, numMain);
            s.displayLowState += (mono - s.displayLowState) * s.bandSplit.bandCoef;
            const float lp = s.displayLowState;
            const int bin = std::max (std::min ((int) (phi * 128.0f), 127), 0);
            const float lo = std::abs (lp) * g;
            if (lo > s.waveLow[(size_t) bin])
                s.waveLow[(size_t) bin] = lo;
            // High-band gain: at band 0 it is 1, leaving highs untouched, and at band 1 it equals
            // g.
            const float hg = (1.0f - g) * (1.0f - b) + g;
            const float hi = std::abs (mono - lp) * hg;
            if (hi > s.waveHigh[(size_t) bin])
                s.waveHigh[(size_t) bin] = hi;
        }
    }

    // Output stage.
    const int L = s.latencySamples;
    // With band within 0.001 of 1 the high-band gain equals g, so the split is skipped.
    const bool plain = 1.0f - b < 0.001f;
    for (int i = 0; i < n; ++i)
    {
        const float g = s.gainBuffer[(size_t) i];
        int r = 0;
        // Writes the input into the ring, then reads L samples back, wrapping below 0; a length of
        // 1024, write position 5 and L = 240 give r = 789.
        if (L > 0 && numMain > 0)
        {
            for (int c = 0; c < numMain; ++c)
                s.lookahead.lookaheadDelay.setSample (c, s.lookahead.delayWritePos, mainCh[c][i]);
            r = s.lookahead.delayWritePos - L;
            if (r < 0)
                r += s.lookahead.delayLength;
        }
        for (int c = 0; c < numMain; ++c)
        {
            const float x = L > 0 ? s.lookahead.lookaheadDelay.getSample (c, r) : mainCh[c][i];
            if (plain)
                mainCh[c][i] = x * g;
            else
            {
                // One-pole low-pass per channel; the low band gets g and the remainder the
                // high-band gain.
                const float lp = s.bandSplit.bandLowState[c] + (x - s.bandSplit.bandLowState[c]) * s.bandSplit.bandCoef;
                s.bandSplit.bandLowState[c] = lp;
                const float hg = (1.0f - g) * (1.0f - b) + g;
                mainCh[c][i] = lp * g + (x - lp) * hg;
            }
        }
        // The write position only advances while delaying.
        if (L > 0 && ++s.lookahead.delayWritePos == s.lookahead.delayLength)
            s.lookahead.delayWritePos = 0;
    }

    s.publishedGain = e.gain;
    // The published phase is worked out as the display phase is.
    if (e.mode != 0)
        s.publishedPhase = (float) e.oneShotPhase;
    else
    {
        const double pivot = 0.5 + 0.25 * (double) e.swing;
        s.publishedPhase = (float) (e.loopPhase < pivot ? e.loopPhase / pivot : (e.loopPhase - pivot) / (1.0 - pivot));
    }
}
