#include "EngineTestSupport.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace enginetest;

namespace
{
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Runs a stream of input through the rig in blocks of the given sizes, none longer than the
// prepared size; returns input, output and the gain of every sample, channel 0 only for the audio.
struct Stream
{
    std::vector<float> in, out, gain;
};

Stream runStream (Rig& r, const std::vector<int>& blockSizes, unsigned seed)
{
    Stream s;
    unsigned k = seed;
    for (int n : blockSizes)
    {
        EXPECT_LE ((size_t) n, r.path().gainBuffer.size());
        auto b = r.makeBuffer (n);
        fillNoise (b, 0, r.numMain(), 0.8f, k++);
        for (int i = 0; i < n; ++i)
            s.in.push_back (b.getSample (0, i));
        r.process (b);
        for (int i = 0; i < n; ++i)
        {
            s.out.push_back (b.getSample (0, i));
            s.gain.push_back (r.path().gainBuffer[(size_t) i]);
        }
    }
    return s;
}

const float* builtIn (const Rig& r, int index) { return r.p.curveLibrary().shapeTables[(size_t) index].data(); }

// With an editor open, 0.75 s of noise: a step and a half of the default rate, so every display
// bin holds a peak.
void fillDisplayBins (Rig& r)
{
    r.p.setCaptureEnabled (true);
    auto b = r.makeBuffer (36000);
    fillNoise (b, 0, r.numMain(), 0.5f, 99);
    r.process (b);
}

std::array<float, DisplayCapture::numBins> binsOf (const DisplayCapture::Bins& bins)
{
    std::array<float, DisplayCapture::numBins> values {};
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = bins[i].load();
    return values;
}

// A flat custom curve at 0.25 and the given band, run until the gain has settled on 0.25.
void settleAtQuarterGain (Rig& r, float band)
{
    r.makeCustomCurve ("[[0, 0.25], [1, 0.25]]", false);
    r.set ("curve", 6.0f);
    r.set ("band", band);
    r.run (4096);
}
} // namespace

//==============================================================================
TEST (Prepare, DerivesEverythingFromTheSampleRate)
{
    struct Case
    {
        double rate;
        int delayLength, lookahead12ms, holdOff;
    };
    const Case cases[] {
        { 44100.0, 532, 529, 2205 }, { 48000.0, 578, 576, 2400 }, { 96000.0, 1154, 1152, 4800 },
        { 0.0, 532, 529, 2205 },     { -48000.0, 532, 529, 2205 }, { notANumber, 532, 529, 2205 },
    };

    for (const auto& c : cases)
    {
        Rig r (c.rate, 256);
        EXPECT_EQ (r.path().lookahead.delayLength, c.delayLength) << c.rate;
        EXPECT_EQ (r.path().lookahead.lookaheadDelay.getNumChannels(), 2);
        EXPECT_EQ (r.path().lookahead.lookaheadDelay.getNumSamples(), c.delayLength);
        EXPECT_EQ (r.path().gainBuffer.size(), 256u);
        EXPECT_EQ (r.p.getLatencySamples(), 0);

        r.set ("lookahead", 12.0f);
        r.run (0);
        EXPECT_EQ (r.path().latencySamples, c.lookahead12ms) << c.rate;

        // The first transient after silence fires at once and starts the 50 ms hold-off.
        r.set ("trigger", 2.0f);
        auto burst = r.makeBuffer (1);
        burst.setSample (0, 0, 0.5f);
        r.process (burst);
        EXPECT_EQ (r.path().transientTrigger.triggerHoldOff, c.holdOff) << c.rate;
    }
}

TEST (Prepare, ResetsThePathButKeepsTheRingMemory)
{
    Rig r (48000.0, 0);
    EXPECT_EQ (r.path().gainBuffer.size(), 1u); // a block size of 0 still leaves one entry

    r.p.setCaptureEnabled (true);
    r.set ("lookahead", 5.0f);
    r.set ("trigger", 1.0f);
    r.set ("dynamic", 1.0f);
    auto b = r.makeBuffer (600); // longer than the ring: all of it holds input
    fillNoise (b, 0, 2, 0.5f, 1);
    auto midi = noteOn (310, 100);
    r.process (b, midi);
    ASSERT_FALSE (r.path().engine.oneShotDone);
    ASSERT_NE (r.p.settledDynState(), 1.0f);
    const auto* ringMemory = r.path().lookahead.lookaheadDelay.getReadPointer (0);
    const float lastGain = r.display().publishedGain.load();

    r.prepare (48000.0, 64);
    EXPECT_EQ (r.path().lookahead.lookaheadDelay.getReadPointer (0), ringMemory);
    EXPECT_EQ (r.p.getLatencySamples(), 240); // the lookahead's, from activation on
    EXPECT_TRUE (r.path().engine.oneShotDone); // MIDI mode: untouched until the next note-on
    EXPECT_EQ (r.path().engine.oneShotPhase, 0.0);
    EXPECT_EQ (r.path().engine.gain, 1.0f);
    EXPECT_EQ (r.p.settledDynState(), 1.0f);
    EXPECT_EQ (r.path().velocityScale, 1.0f); // read only by MIDI passes, which a note-on starts and sets
    EXPECT_EQ (r.path().lastTriggerMode, -1);
    EXPECT_EQ (r.display().publishedGain.load(), lastGain);
    EXPECT_DOUBLE_EQ (r.path().engine.smoothCoef, DuckEngine::smoothingCoefficient (0.2f, 48000.0));

    // From here on it plays exactly as a processor prepared once with the same settings, at the
    // same song position: nothing of the earlier blocks (envelopes, depth factor, the ring's and the
    // display filter's contents) is left. A MIDI pass first, then the synced loop in dynamic mode.
    Rig fresh (48000.0, 64);
    fresh.p.setCaptureEnabled (true);
    fresh.head.info = r.head.info;
    for (const char* id : { "lookahead", "trigger", "dynamic" })
        fresh.set (id, r.p.apvts.getRawParameterValue (id)->load());
    for (int block = 0; block < 40; ++block)
    {
        if (block == 3)
            for (auto* rig : { &r, &fresh })
                rig->set ("trigger", 0.0f);
        auto x = r.makeBuffer (64);
        fillNoise (x, 0, 2, block % 10 < 5 ? 0.05f : 0.7f, 100u + (unsigned) block);
        auto y = x;
        auto notes = block == 1 ? noteOn (5, 40) : juce::MidiBuffer();
        r.process (x, notes);
        fresh.process (y, notes);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (std::memcmp (x.getReadPointer (c), y.getReadPointer (c), sizeof (float) * 64), 0) << "block " << block;
        ASSERT_EQ (r.display().publishedGain.load(), fresh.display().publishedGain.load()) << "block " << block;
        for (size_t i = 0; i < r.display().waveLow.size(); ++i)
            ASSERT_EQ (r.display().waveLow[i].load(), fresh.display().waveLow[i].load()) << "block " << block << " bin " << i;
        if (block == 0)
        {
            // The first block after it keeps the mode as it was, finished pass included.
            EXPECT_TRUE (r.path().engine.oneShotDone);
            EXPECT_EQ (r.path().engine.mode, DuckEngine::midi);
            EXPECT_EQ (r.hostLatency(), 240);
        }
    }
}

TEST (Prepare, SmoothingBeforeTheFirstBlockComesFromTheEngineDefaults)
{
    TandrelAudioProcessor p;
    EXPECT_EQ (p.signalPathState().engine.smoothCoef, 0.2);
    EXPECT_EQ (p.signalPathState().engine.smooth, 0.2f);
    p.prepareToPlay (44100.0, 128);
    EXPECT_DOUBLE_EQ (p.signalPathState().engine.smoothCoef, DuckEngine::smoothingCoefficient (0.2f, 44100.0));
}

//==============================================================================
TEST (BlockSetUp, RateChoicesAndStepCurvesSetTheStepLength)
{
    Rig r;
    const double quarters[] { 0.25, 0.5, 1.0, 2.0, 4.0 };
    const double factors[] { 1.0, 2.0 / 3.0, 1.5 };
    for (int rate = 0; rate < 5; ++rate)
        for (int mod = 0; mod < 3; ++mod)
        {
            r.set ("rate", (float) rate);
            r.set ("ratemod", (float) mod);
            r.run (0);
            EXPECT_DOUBLE_EQ (r.path().engine.cycleQuarters, quarters[rate] * factors[mod]) << rate << " " << mod;
        }

    // A step custom curve spans one bar of the host's time signature; rate and ratemod do nothing.
    struct Bar
    {
        int numerator, denominator;
        double quarters;
    };
    const Bar bars[] { { 4, 4, 4.0 }, { 6, 8, 3.0 }, { 7, 4, 7.0 }, { 3, 2, 6.0 }, { 5, 0, 20.0 }, { 3, 1, 12.0 }, { 0, 4, 0.0 } };

    r.makeCustomCurve ("[[0, 0], [0.5, 1]]", true);
    r.set ("curve", 6.0f);
    for (const auto& bar : bars)
    {
        r.head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { bar.numerator, bar.denominator });
        r.run (0);
        EXPECT_DOUBLE_EQ (r.path().engine.cycleQuarters, std::max (bar.quarters, 0.03125)) << bar.numerator << "/" << bar.denominator;
        EXPECT_FLOAT_EQ (r.display().barQuarters.load(), (float) bar.quarters);
    }

    r.head.info.setTimeSignature ({});
    r.run (0);
    EXPECT_DOUBLE_EQ (r.path().engine.cycleQuarters, 4.0);
    EXPECT_FLOAT_EQ (r.display().barQuarters.load(), 4.0f);

    // The smoothing of a step curve is at least 0.12.
    r.set ("smooth", 0.0f);
    r.run (0);
    EXPECT_FLOAT_EQ (r.path().engine.smooth, 0.12f);
    EXPECT_DOUBLE_EQ (r.path().engine.smoothCoef, DuckEngine::smoothingCoefficient (0.12f, 48000.0));
    r.set ("smooth", 0.5f);
    r.run (0);
    EXPECT_FLOAT_EQ (r.path().engine.smooth, 0.5f);

    // A smooth custom curve follows the rate again, and its smoothing is not held up.
    r.makeCustomCurve ("[[0, 0], [0.5, 1]]", false);
    r.set ("smooth", 0.0f);
    r.run (0);
    EXPECT_DOUBLE_EQ (r.path().engine.cycleQuarters, 4.0 * 1.5);
    EXPECT_FLOAT_EQ (r.path().engine.smooth, 0.0f);
}

TEST (BlockSetUp, TransportDefaults)
{
    struct Case
    {
        const char* name;
        std::function<void (Rig&)> setUp;
        double bpm;
        bool playing;
        float bar;
    };
    const Case cases[] {
        { "as reported", [] (Rig& x) { x.head.info.setBpm (90.0); x.head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 }); }, 90.0, true, 3.0f },
        { "no tempo", [] (Rig& x) { x.head.info.setBpm ({}); }, 120.0, true, 4.0f },
        { "tempo 1", [] (Rig& x) { x.head.info.setBpm (1.0); }, 120.0, true, 4.0f },
        { "tempo 1.5", [] (Rig& x) { x.head.info.setBpm (1.5); }, 1.5, true, 4.0f },
        { "stopped", [] (Rig& x) { x.head.info.setIsPlaying (false); }, 120.0, false, 4.0f },
        { "no position", [] (Rig& x) { x.head.hasPosition = false; }, 120.0, false, 4.0f },
        { "no play head", [] (Rig& x) { x.p.setPlayHead (nullptr); }, 120.0, false, 4.0f },
    };
    for (const auto& c : cases)
    {
        Rig x;
        c.setUp (x);
        x.run (16);
        EXPECT_EQ (x.path().engine.bpm, c.bpm) << c.name;
        EXPECT_EQ (x.path().engine.hostPlaying, c.playing) << c.name;
        EXPECT_EQ (x.display().barQuarters.load(), c.bar) << c.name;
    }
}

TEST (BlockSetUp, NonFiniteTransportValuesCountAsMissing)
{
    Rig r;
    r.head.advance = false;
    r.run (1000);
    const double phase = r.path().engine.loopPhase;
    r.head.info.setBpm (std::numeric_limits<double>::infinity());
    r.head.info.setPpqPosition (std::numeric_limits<double>::quiet_NaN());
    r.run (0);
    EXPECT_EQ (r.path().engine.bpm, 120.0);
    EXPECT_EQ (r.path().engine.loopPhase, phase);
    r.run (512);
    EXPECT_TRUE (std::isfinite (r.path().engine.gain));
}

TEST (BlockSetUp, StoppedTransportHoldsTheLevelOfTheSongPosition)
{
    for (const auto& [ppq, read] : { std::pair { 0.5, 0.5 }, std::pair { -0.5, 0.5 }, std::pair { 7.2, 0.2 } })
    {
        Rig r;
        r.set ("smooth", 0.0f);
        r.head.info.setIsPlaying (false);
        r.head.info.setPpqPosition (ppq);
        for (int k = 0; k < 4; ++k)
            r.run (512);

        const float level = ShapeTable::levelAt (builtIn (r, 0), (float) read);
        EXPECT_NEAR (r.path().engine.gain, level, 2.0e-6f) << ppq;
        EXPECT_EQ (r.path().gainBuffer[0], r.path().gainBuffer[511]) << ppq;

        // Moving the song position while stopped moves the held level with it.
        r.head.info.setPpqPosition (ppq + 0.25);
        for (int k = 0; k < 4; ++k)
            r.run (512);
        EXPECT_NEAR (r.path().engine.gain, ShapeTable::levelAt (builtIn (r, 0), (float) read + 0.25f), 2.0e-6f) << ppq;
    }
}

TEST (BlockSetUp, TableFollowsTheCurveChoice)
{
    Rig r;
    r.set ("curve", 6.0f); // "Custom" before any custom curve: the first built-in table
    r.run (8);
    EXPECT_EQ (r.path().engine.table.load(), builtIn (r, 0));
    EXPECT_EQ (r.path().currentShapeIndex, 6);

    r.makeCustomCurve ("[[0, 0.5], [1, 0.5]]", false);
    r.run (8);
    const auto* playing = r.p.customTable().published();
    EXPECT_EQ (r.path().engine.table.load(), playing);

    // The block holds its table: curves that follow are built elsewhere.
    const auto curvesLeave = [&] (const float* table)
    {
        bool untouched = true;
        for (const auto* nodes : { "[[0, 0.25], [1, 0.25]]", "[[0, 0.75], [1, 0.75]]", "[[0, 0.125], [1, 0.125]]" })
        {
            r.makeCustomCurve (nodes, false);
            untouched = untouched && std::abs (table[0] - 0.5f) < 1.0e-6f && r.p.customTable().published() != table;
        }
        r.makeCustomCurve ("[[0, 0.5], [1, 0.5]]", false);
        return untouched;
    };
    EXPECT_TRUE (curvesLeave (playing));

    r.set ("curve", 0.0f); // back to "Classic" from "Custom"
    r.run (8);
    EXPECT_EQ (r.path().engine.table.load(), builtIn (r, 0));
    EXPECT_FALSE (curvesLeave (playing)) << "a block that plays a built-in shape holds no custom table";

    r.set ("curve", 4.0f);
    r.run (8);
    EXPECT_EQ (r.path().engine.table.load(), builtIn (r, 4));
    EXPECT_EQ (r.path().engine.mask, 2047);
}

//==============================================================================
TEST (TriggerMode, SwitchingToMidiHoldsUnityUntilTheFirstNoteOn)
{
    Rig r;
    r.set ("smooth", 0.0f);
    r.run (256); // Classic at the loop start: deep in the dip
    ASSERT_LT (r.path().engine.gain, 0.1f);

    r.set ("trigger", 1.0f);
    r.run (512);
    EXPECT_TRUE (r.path().engine.oneShotDone);
    EXPECT_NEAR (r.path().engine.gain, 1.0f, 1.0e-6f);
    r.run (512);
    EXPECT_EQ (r.path().gainBuffer[0], r.path().gainBuffer[511]);

    auto b = r.makeBuffer (512);
    auto midi = noteOn (100, 127);
    r.process (b, midi);
    EXPECT_EQ (r.path().gainBuffer[99], r.path().gainBuffer[0]);
    EXPECT_LT (r.path().gainBuffer[140], 0.2f);
}

TEST (TriggerMode, BackToSyncLocksToTheSongPositionInTheSameBlock)
{
    Rig r;
    r.set ("trigger", 1.0f);
    r.run (64);
    r.head.info.setPpqPosition (0.5);
    r.set ("trigger", 0.0f);
    r.run (0);
    EXPECT_EQ (r.path().engine.mode, DuckEngine::sync);
    EXPECT_DOUBLE_EQ (r.path().engine.loopPhase, 0.25);

    // Audio mode from sync also waits for its first trigger.
    r.set ("trigger", 2.0f);
    r.run (0);
    EXPECT_EQ (r.path().engine.mode, DuckEngine::audio);
    EXPECT_TRUE (r.path().engine.oneShotDone);
}

//==============================================================================
TEST (Latency, LookaheadInSamples)
{
    struct Case
    {
        double rate;
        float ms;
        int samples;
    };
    const Case cases[] {
        { 44100.0, 12.0f, 529 }, { 48000.0, 12.0f, 576 }, { 96000.0, 12.0f, 1152 }, { 44100.0, 0.1f, 4 },
        { 48000.0, 0.1f, 5 },    { 96000.0, 0.5f, 48 },   { 44100.0, 0.0f, 0 },      { 44100.0, -3.0f, 0 },
        { 44100.0, 40.0f, 529 },
    };
    for (const auto& c : cases)
    {
        Rig r (c.rate);
        r.p.apvts.getRawParameterValue ("lookahead")->store (c.ms); // the host cannot leave the range; the engine limits anyway
        r.run (32);
        EXPECT_EQ (r.path().latencySamples, c.samples) << c.rate << " " << c.ms;
        EXPECT_EQ (r.hostLatency(), c.samples) << c.rate << " " << c.ms;

        // Activated with the lookahead already set, the host is told at once.
        r.prepare (c.rate, 512);
        EXPECT_EQ (r.p.getLatencySamples(), c.samples) << c.rate << " " << c.ms;
    }
}

TEST (Latency, ReportedOnlyWhenItChanges)
{
    Rig r;
    LatencyCounter counter;
    r.p.addListener (&counter);

    // A block's change reaches the host from the message thread, only when the latency differs.
    r.run (32);
    r.set ("lookahead", 5.0f);
    r.run (32);
    EXPECT_TRUE (counter.reported.empty()); // not from the audio thread
    r.hostLatency();
    r.run (32);
    r.hostLatency();
    r.set ("lookahead", 5.0f);
    r.run (32);
    r.hostLatency();
    r.set ("lookahead", 12.0f);
    r.run (0);
    r.hostLatency();
    r.run (32);
    r.hostLatency();
    EXPECT_EQ (counter.reported, (std::vector<int> { 240, 576 }));

    // Re-activation at the same rate keeps the latency: no report, so a host that re-activates
    // on a change of latency is not sent round again. Another rate has its own latency.
    r.prepare (48000.0, 512);
    r.run (32);
    r.hostLatency();
    r.prepare (96000.0, 512);
    r.run (32);
    r.hostLatency();
    EXPECT_EQ (counter.reported, (std::vector<int> { 240, 576, 1152 }));
    r.p.removeListener (&counter);
}

TEST (Latency, FirstBlockAfterActivationPlaysTheReportedDelay)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        TandrelAudioProcessor p;
        p.apvts.getParameter ("lookahead")->setValueNotifyingHost (1.0f); // 12 ms
        p.apvts.getParameter ("mix")->setValueNotifyingHost (0.0f);       // the delay alone acts
        p.prepareToPlay (rate, 512);
        const int latency = p.getLatencySamples();
        EXPECT_EQ (latency, (int) std::round ((float) rate * 0.012f)) << rate;

        juce::AudioBuffer<float> b (2, 2048);
        for (int i = 0; i < 2048; ++i)
            b.setSample (0, i, (float) (i + 1));
        juce::MidiBuffer midi;
        p.processBlock (b, midi);
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ (b.getSample (0, i), i < latency ? 0.0f : (float) (i + 1 - latency)) << rate << " " << i;
    }
}

//==============================================================================
// Where the output's crossover lies: with the gain at 0 the output is the part above the crossover
// times 1 - band, so the input less output / (1 - band) is the low band. Its response is 3 dB down
// at about 60 Hz at band 0, 245 Hz at 0.5 and 1 kHz at the top (at band 1 itself the gain applies
// to the whole signal, see PlainMultiplyNearTheTopOfBand; 0.998 has its crossover at 994 Hz).
TEST (OutputStage, TheLowBandEndsAtTheCrossoverOfBand)
{
    constexpr double twoPi = 6.283185307179586476925286766559;
    const struct
    {
        float band;
        double cornerHz;
    } cases[] { { 0.0f, 60.0 }, { 0.5f, 245.0 }, { 0.998f, 994.0 } };
    for (const auto& c : cases)
    {
        Rig r;
        r.set ("smooth", 0.0f);
        r.makeCustomCurve ("[[0, 0], [1, 0]]", false);
        r.set ("curve", 6.0f);
        r.set ("band", c.band);
        for (int k = 0; k < 100; ++k)
            r.run (480);
        ASSERT_LT (r.display().publishedGain.load(), 1.0e-6f);

        // The low band's level relative to a sine at f, over a second after 0.1 s to settle.
        int64_t t = 0;
        const auto lowBandLevel = [&] (double f)
        {
            double inSquares = 0.0, lowSquares = 0.0;
            for (int k = 0; k < 110; ++k)
            {
                auto b = r.makeBuffer (480);
                for (int i = 0; i < 480; ++i, ++t)
                    for (int ch = 0; ch < 2; ++ch)
                        b.setSample (ch, i, 0.5f * (float) std::sin (twoPi * f * (double) t / 48000.0));
                const juce::AudioBuffer<float> in (b);
                r.process (b);
                for (int i = 0; k >= 10 && i < 480; ++i)
                {
                    const double x = in.getSample (0, i), low = x - b.getSample (0, i) / (1.0 - c.band);
                    inSquares += x * x;
                    lowSquares += low * low;
                }
            }
            return std::sqrt (lowSquares / inSquares);
        };

        double below = 20.0, above = 5000.0;
        for (int step = 0; step < 16; ++step)
        {
            const double f = std::sqrt (below * above);
            (lowBandLevel (f) > std::sqrt (0.5) ? below : above) = f;
        }
        EXPECT_NEAR (std::sqrt (below * above), c.cornerHz, 0.02 * c.cornerHz) << "band " << c.band;
    }
}

// The crossover moves only when the band moves it by more than half a hertz: within that, the
// output keeps every bit (with the gain at 1, the output is the low band plus the rest, which
// rounds differently for another crossover).
TEST (OutputStage, ABandWithinHalfAHertzOfTheCrossoverKeepsTheOutput)
{
    const struct
    {
        float band;
        bool same;
    } cases[] { { 0.5005f, true }, { 0.502f, false } }; // crossovers 0.35 Hz and 1.4 Hz above 244.95 Hz
    for (const auto& c : cases)
    {
        Rig a, b;
        for (auto* r : { &a, &b })
        {
            r->set ("depth", 0.0f);
            r->set ("band", 0.5f);
            r->run (512);
        }
        b.set ("band", c.band);

        int differing = 0;
        for (unsigned block = 0; block < 8; ++block)
        {
            auto x = a.makeBuffer (512);
            fillNoise (x, 0, 2, 0.8f, block);
            auto y = x;
            a.process (x);
            b.process (y);
            for (int ch = 0; ch < 2; ++ch)
                differing += std::memcmp (x.getReadPointer (ch), y.getReadPointer (ch), 512 * sizeof (float)) != 0;
        }
        EXPECT_EQ (differing == 0, c.same) << c.band;
    }
}

TEST (OutputStage, PlainMultiplyNearTheTopOfBand)
{
    for (float band : { 1.0f, 0.9995f, 0.998f })
    {
        Rig r;
        r.set ("band", band);
        r.run (1000); // move the gain away from 1
        auto b = r.makeBuffer (256);
        fillNoise (b, 0, 2, 0.9f, 7);
        const juce::AudioBuffer<float> in (b);
        r.process (b);

        const bool plain = band > 0.999f;
        int differing = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i)
                differing += b.getSample (c, i) != in.getSample (c, i) * r.path().gainBuffer[(size_t) i];
        EXPECT_EQ (differing == 0, plain) << band;
    }
}

// The lows take the gain in full; the highs take a share of the reduction that grows with the
// band: none at 0, 0.2 % of it at 0.998 (just below the top, where the split still applies), all
// of it at 1.
TEST (OutputStage, BandSetsTheHighsShareOfTheReduction)
{
    const struct
    {
        float band, highs, tolerance;
    } cases[] { { 0.0f, 0.5f, 3.0e-3f }, { 0.998f, 0.5f * (0.25f + 0.002f * 0.75f), 2.0e-4f }, { 1.0f, 0.125f, 1.0e-5f } };
    for (const auto& [band, highs, tolerance] : cases)
    {
        Rig r;
        settleAtQuarterGain (r, band);
        ASSERT_NEAR (r.path().engine.gain, 0.25f, 1.0e-5f);

        auto b = r.makeBuffer (4096);
        for (int i = 0; i < 4096; ++i)
        {
            b.setSample (0, i, 0.5f);                       // lows: DC
            b.setSample (1, i, (i & 1) ? -0.5f : 0.5f);     // highs: half the sample rate
        }
        r.process (b);
        EXPECT_NEAR (b.getSample (0, 4095), 0.125f, 1.0e-3f) << band;
        EXPECT_NEAR (std::abs (b.getSample (1, 4095)), highs, tolerance) << band;
    }
}

TEST (OutputStage, LookaheadIsSampleExactAcrossBlocks)
{
    Rig r (48000.0, 1024); // every block's gains fit the gain buffer
    r.set ("lookahead", 12.0f);
    const auto s = runStream (r, { 100, 37, 512, 1, 0, 700, 333, 576, 577, 64 }, 11);
    ASSERT_EQ (r.path().latencySamples, 576);

    for (size_t t = 0; t < s.out.size(); ++t)
    {
        const float delayed = t >= 576 ? s.in[t - 576] : 0.0f;
        ASSERT_EQ (s.out[t], delayed * s.gain[t]) << t;
    }

    // A shorter lookahead takes effect at the next block: the output jumps to the audio 101
    // samples back, which the ring still holds.
    r.set ("lookahead", 2.1f);
    const auto before = s.in;
    const auto s2 = runStream (r, { 50, 200 }, 99);
    ASSERT_EQ (r.path().latencySamples, 101);
    std::vector<float> all (before);
    all.insert (all.end(), s2.in.begin(), s2.in.end());
    for (size_t t = 0; t < s2.out.size(); ++t)
        ASSERT_EQ (s2.out[t], all[before.size() + t - 101] * s2.gain[t]) << t;
}

// The ring on its own: every delay up to the longest, over runs of any length (longer than the
// ring too), gives the input of `delay` samples earlier, silence before the first.
TEST (OutputStage, LookaheadDelayRingDelaysEveryRunLength)
{
    LookaheadDelay ring;
    ring.prepare (44100.0, 2);
    ASSERT_EQ (ring.maxDelay(), 531);

    for (const int delay : { 1, 63, 64, 65, 300, 531 })
        for (const int runLength : { 1, 7, 64, 531, 700 })
        {
            ring.reset();
            std::vector<float> in (3000), out;
            for (size_t t = 0; t < in.size(); ++t)
                in[t] = (float) t + 1.0f;
            std::vector<float> other (in.size(), 0.0f), delayedStore[2] { std::vector<float> (700), std::vector<float> (700) };
            for (int start = 0; start < (int) in.size(); start += runLength)
            {
                const int m = std::min (runLength, (int) in.size() - start);
                float* channels[2] { in.data(), other.data() };
                float* delayed[2] { delayedStore[0].data(), delayedStore[1].data() };
                ring.process (channels, 2, start, m, delay, delayed);
                out.insert (out.end(), delayedStore[0].begin(), delayedStore[0].begin() + m);
            }
            for (size_t t = 0; t < out.size(); ++t)
                ASSERT_EQ (out[t], t >= (size_t) delay ? in[t - (size_t) delay] : 0.0f)
                    << "delay " << delay << ", runs of " << runLength << ", sample " << t;
        }
}

TEST (OutputStage, LookaheadSplitsTheDelayedSignal)
{
    // Gains in SYNC mode do not depend on the input, so a lookahead of L samples must equal
    // feeding the input L samples late with no lookahead, band split states included.
    const int L = 240;
    Rig delayed, late;
    for (auto* r : { &delayed, &late })
        r->set ("band", 0.5f);
    delayed.set ("lookahead", 5.0f);

    std::vector<float> history (L, 0.0f);
    for (int block = 0; block < 6; ++block)
    {
        const int n = 300 + 17 * block;
        auto a = delayed.makeBuffer (n);
        fillNoise (a, 0, 2, 0.7f, 50u + (unsigned) block);
        auto b = late.makeBuffer (n);
        for (int i = 0; i < n; ++i)
        {
            history.push_back (a.getSample (0, i));
            b.setSample (0, i, history[history.size() - 1 - (size_t) L]);
        }
        delayed.process (a);
        late.process (b);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (a.getSample (0, i), b.getSample (0, i)) << block << " " << i;
    }
}

TEST (OutputStage, MonoBusUsesOneChannelAndOneState)
{
    Rig r;
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses = { juce::AudioChannelSet::mono(), juce::AudioChannelSet::disabled() };
    mono.outputBuses = { juce::AudioChannelSet::mono() };
    ASSERT_TRUE (r.p.setBusesLayout (mono));
    r.prepare (48000.0, 512);
    EXPECT_EQ (r.path().lookahead.lookaheadDelay.getNumChannels(), 1);

    r.set ("band", 0.5f);
    r.set ("lookahead", 1.0f);
    auto b = r.makeBuffer (512);
    ASSERT_EQ (b.getNumChannels(), 1);
    fillNoise (b, 0, 1, 0.5f, 3);
    r.process (b);
    EXPECT_NE (r.path().bandSplit.bandLowState[0], 0.0f);
    EXPECT_EQ (r.path().bandSplit.bandLowState[1], 0.0f);
}

//==============================================================================
TEST (BlockSize, ZeroSamplesStillUpdateTheBlockState)
{
    Rig r;
    fillDisplayBins (r);
    const auto bins = binsOf (r.display().waveLow);
    ASSERT_NE (r.display().publishedPhase.load(), 0.0f);
    r.set ("trigger", 1.0f);
    r.set ("lookahead", 5.0f);
    r.set ("curve", 1.0f);
    r.head.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });

    r.run (0);
    EXPECT_EQ (r.path().engine.mode, DuckEngine::midi);
    EXPECT_EQ (r.hostLatency(), 240);
    EXPECT_EQ (r.path().engine.table.load(), builtIn (r, 1));
    EXPECT_EQ (r.display().barQuarters.load(), 3.0f);
    EXPECT_EQ (r.display().publishedPhase.load(), 0.0f); // the pass was never started
    EXPECT_EQ (binsOf (r.display().waveLow), bins); // bins decay by a factor of 1
}

// A block longer than the prepared size plays as it would on a processor prepared for it, in every
// mode, MIDI at its own positions included.
TEST (BlockSize, LongerThanPreparedPlaysAsOneLongBlock)
{
    struct Case
    {
        const char* name;
        std::function<void (Rig&)> setUp;
    };
    const Case cases[] {
        { "default", [] (Rig&) {} },
        { "MIDI with dynamics", [] (Rig& r) { r.set ("trigger", 1.0f); r.set ("dynamic", 1.0f); } },
        { "AUDIO, band split and lookahead", [] (Rig& r) { r.set ("trigger", 2.0f); r.set ("band", 0.3f); r.set ("lookahead", 7.0f); } },
        { "editor open, swing", [] (Rig& r) { r.p.setCaptureEnabled (true); r.set ("swing", 0.6f); r.set ("band", 0.5f); } },
    };

    for (const auto& c : cases)
    {
        Rig small (48000.0, 100), large (48000.0, 4096);
        c.setUp (small);
        c.setUp (large);
        for (const int n : { 3000, 100, 777 })
        {
            auto a = small.makeBuffer (n);
            fillNoise (a, 0, 2, 0.7f, (unsigned) n);
            for (int i = 0; i < n; i += 450)
                a.setSample (0, i, 0.9f);
            auto b = a;
            juce::MidiBuffer midi;
            for (const int position : { 5, 99, 100, 101, 250, 1999, n + 3 })
                midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) (position % 127 + 1)), position);

            small.process (a, midi);
            large.process (b, midi);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << c.name << ", block of " << n << ", sample " << i;
        }
        EXPECT_EQ (small.display().publishedGain.load(), large.display().publishedGain.load()) << c.name;
        EXPECT_EQ (small.display().publishedPhase.load(), large.display().publishedPhase.load()) << c.name;
        for (size_t bin = 0; bin < 128; ++bin)
            ASSERT_EQ (small.display().waveLow[bin].load(), large.display().waveLow[bin].load()) << c.name << ", bin " << bin;
        EXPECT_EQ (small.path().gainBuffer.size(), 100u) << c.name; // nothing grew
    }
}

//==============================================================================
TEST (MidiTrigger, NoteOnsActAtTheirSamplePositions)
{
    for (int velocity : { 1, 64, 100, 127 })
    {
        Rig r;
        r.set ("trigger", 1.0f);
        r.set ("dynamic", 1.0f);
        auto b = r.makeBuffer (512);
        auto midi = noteOn (100, velocity);
        r.process (b, midi);

        EXPECT_FALSE (r.path().engine.oneShotDone);
        double phase = 0.0;
        for (int i = 100; i < 512; ++i)
            phase += r.path().engine.oneShotInc;
        EXPECT_EQ (r.path().engine.oneShotPhase, phase);
        EXPECT_EQ (r.path().gainBuffer[99], 1.0f);
        EXPECT_LT (r.path().gainBuffer[100], 1.0f);
        EXPECT_EQ (r.path().velocityScale, DuckDynamics::velocityFactor (velocity));
        EXPECT_EQ (r.path().engine.dynamicScale, DuckDynamics::velocityFactor (velocity));
    }
}

TEST (MidiTrigger, OnlyNoteOnsInMidiModeStartAPass)
{
    struct Case
    {
        const char* name;
        float trigger;
        std::function<juce::MidiBuffer()> events;
        bool starts;
        float velocityScale;
    };
    const float v20 = DuckDynamics::velocityFactor (20), v120 = DuckDynamics::velocityFactor (120);
    const Case cases[] {
        { "two at once, the later velocity counts", 1.0f, [] { auto m = noteOn (5, 20); m.addEvent (juce::MidiMessage::noteOn (2, 61, (juce::uint8) 120), 5); return m; }, true, v120 },
        { "any channel", 1.0f, [] { return noteOn (5, 20, 16); }, true, v20 },
        { "velocity 0", 1.0f, [] { return noteOn (5, 0); }, false, 1.0f },
        { "note-off", 1.0f, [] { juce::MidiBuffer m; m.addEvent (juce::MidiMessage::noteOff (1, 60, (juce::uint8) 90), 5); return m; }, false, 1.0f },
        { "controller", 1.0f, [] { juce::MidiBuffer m; m.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), 5); return m; }, false, 1.0f },
        { "beyond the block", 1.0f, [] { return noteOn (64, 100); }, false, 1.0f },
        { "SYNC mode", 0.0f, [] { return noteOn (5, 100); }, false, 1.0f },
        { "AUDIO mode", 2.0f, [] { return noteOn (5, 100); }, false, 1.0f },
    };
    for (const auto& c : cases)
    {
        Rig r;
        r.set ("trigger", c.trigger);
        r.run (16);
        auto b = r.makeBuffer (64);
        auto midi = c.events();
        r.process (b, midi);
        if (c.trigger != 0.0f)
        {
            EXPECT_EQ (! r.path().engine.oneShotDone, c.starts) << c.name;
        }
        EXPECT_EQ (r.path().velocityScale, c.velocityScale) << c.name;
    }
}

TEST (MidiTrigger, ANoteOnRestartsARunningPass)
{
    Rig r;
    r.set ("trigger", 1.0f);
    auto b = r.makeBuffer (512);
    auto midi = noteOn (0, 100);
    midi.addEvent (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), 300);
    r.process (b, midi);
    double phase = 0.0;
    for (int i = 300; i < 512; ++i)
        phase += r.path().engine.oneShotInc;
    EXPECT_EQ (r.path().engine.oneShotPhase, phase);
}

//==============================================================================
namespace
{
// Runs one-sample blocks and returns the sample indices at which the audio trigger fired.
std::vector<int> audioTriggerFirings (Rig& r, const std::function<float (int)>& signal, int numSamples, int channel = 0)
{
    std::vector<int> fired;
    auto b = r.makeBuffer (1);
    for (int i = 0; i < numSamples; ++i)
    {
        b.clear();
        b.setSample (channel, 0, signal (i));
        r.process (b);
        if (! r.path().engine.oneShotDone && r.path().engine.oneShotPhase == r.path().engine.oneShotInc)
            fired.push_back (i);
    }
    return fired;
}

std::function<float (int)> bursts (std::vector<int> starts, float peak)
{
    return [starts, peak] (int i)
    {
        for (int s : starts)
            if (i >= s && i < s + 48)
                return peak;
        return 0.0f;
    };
}
} // namespace

TEST (AudioTrigger, HoldOffAllowsOneTriggerPer50ms)
{
    struct Case
    {
        const char* name;
        std::vector<int> burstStarts;
        float peak;
        std::vector<int> fired;
    };
    const Case cases[] {
        { "40 ms apart", { 4800, 4800 + 1920 }, 0.5f, { 4800 } },
        { "60 ms apart", { 4800, 4800 + 2880 }, 0.5f, { 4800, 4800 + 2880 } },
        { "peak exactly 0.02", { 4800 }, 0.02f, {} },
        { "peak above 0.02", { 4800 }, 0.0201f, { 4800 } },
    };
    for (const auto& c : cases)
    {
        Rig r;
        r.set ("trigger", 2.0f);
        EXPECT_EQ (audioTriggerFirings (r, bursts (c.burstStarts, c.peak), 9600), c.fired) << c.name;
    }
}

TEST (AudioTrigger, AnEnabledSidechainDrivesTheDetector)
{
    {
        // Silent sidechain, loud main input: no trigger, and the dynamic target stays at 1.
        Rig r (48000.0, 512, true);
        ASSERT_EQ (r.numSide(), 2);
        r.set ("trigger", 2.0f);
        EXPECT_TRUE (audioTriggerFirings (r, bursts ({ 100, 3000 }, 0.9f), 4000, 0).empty());
        EXPECT_TRUE (r.display().sidechainActive.load());
        EXPECT_EQ (r.p.settledDynState(), 1.0f);
    }
    {
        // One silent sidechain channel: the other alone drives it.
        Rig r (48000.0, 512, true);
        r.set ("trigger", 2.0f);
        EXPECT_EQ (audioTriggerFirings (r, bursts ({ 100 }, 0.5f), 400, 3), (std::vector<int> { 100 }));
    }
    {
        Rig r;
        r.run (4);
        EXPECT_FALSE (r.display().sidechainActive.load());
    }
}

TEST (AudioTrigger, DetectorRestsOutsideAudioMode)
{
    Rig r;
    r.set ("trigger", 2.0f);
    audioTriggerFirings (r, bursts ({ 10 }, 0.5f), 200);
    const float env = r.path().transientTrigger.triggerEnv, slow = r.path().transientTrigger.triggerSlowEnv;
    const int holdOff = r.path().transientTrigger.triggerHoldOff;
    r.set ("trigger", 0.0f);
    audioTriggerFirings (r, bursts ({ 10 }, 0.5f), 200);
    EXPECT_EQ (r.path().transientTrigger.triggerEnv, env);
    EXPECT_EQ (r.path().transientTrigger.triggerSlowEnv, slow);
    EXPECT_EQ (r.path().transientTrigger.triggerHoldOff, holdOff);
}

//==============================================================================
TEST (DynamicMode, ScaleFollowsTheEnvelopesOnlyWhenOn)
{
    for (bool on : { false, true })
    {
        Rig r;
        r.set ("dynamic", on ? 1.0f : 0.0f);
        // Quiet, then a loud passage: the fast envelope runs ahead of the slow one.
        auto quiet = r.makeBuffer (24000);
        fillNoise (quiet, 0, 2, 0.05f, 1);
        r.process (quiet);
        auto loud = r.makeBuffer (2400);
        fillNoise (loud, 0, 2, 0.8f, 2);
        r.process (loud);

        EXPECT_GT (r.p.settledDynState(), 1.2f); // the envelopes run either way
        EXPECT_EQ (r.path().engine.dynamicScale, on ? r.p.settledDynState() : 1.0f);
    }
}

TEST (DynamicMode, QuieterPassagesDuckLighter)
{
    Rig r;
    r.set ("dynamic", 1.0f);
    auto loud = r.makeBuffer (144000);
    fillNoise (loud, 0, 2, 0.8f, 3);
    r.process (loud);
    EXPECT_NEAR (r.p.settledDynState(), 1.0f, 0.05f); // a steady level: target about 1

    auto quiet = r.makeBuffer (48000);
    fillNoise (quiet, 0, 2, 0.008f, 4); // 40 dB down
    r.process (quiet);
    EXPECT_LT (r.p.settledDynState(), 0.6f);
    EXPECT_GE (r.p.settledDynState(), 0.35f);
}

//==============================================================================
TEST (Display, WithoutAnEditorOnlyGainAndPhaseMove)
{
    Rig r;
    fillDisplayBins (r);
    r.p.setCaptureEnabled (false);
    const auto low = binsOf (r.display().waveLow), high = binsOf (r.display().waveHigh);
    const float lowState = r.path().displayLowState;
    for (int k = 0; k < 5; ++k)
    {
        auto b = r.makeBuffer (300);
        fillNoise (b, 0, 2, 0.5f, (unsigned) k);
        r.process (b);
        EXPECT_EQ (r.display().publishedGain.load(), r.path().engine.gain);
        EXPECT_EQ (r.display().publishedPhase.load(), r.path().engine.displayPhase());
    }
    EXPECT_EQ (binsOf (r.display().waveLow), low);
    EXPECT_EQ (binsOf (r.display().waveHigh), high);
    EXPECT_EQ (r.path().displayLowState, lowState);
}

TEST (Display, BinsDecayOncePerBlock)
{
    for (int n : { 0, 1, 64, 4800 })
    {
        Rig r;
        fillDisplayBins (r);
        r.run (9600); // silence: the display's low-pass falls to nothing and raises no bin any more
        ASSERT_LT (std::abs (r.path().displayLowState), 1.0e-30f);
        const auto before = binsOf (r.display().waveLow);
        ASSERT_GT (before[0], 0.0f);
        r.run (n);
        for (size_t i = 0; i < before.size(); ++i)
            ASSERT_EQ (r.display().waveLow[i].load(), before[i] * DisplayCapture::fadeFactor (n, 48000.0)) << n << " " << i;
    }
}

TEST (Display, AFinishedPassDrawsIntoTheLastBin)
{
    Rig r;
    r.set ("trigger", 1.0f);
    r.set ("rate", 0.0f); // a pass of 6000 samples
    auto first = r.makeBuffer (24000);
    auto midi = noteOn (0, 100);
    r.process (first, midi);
    ASSERT_TRUE (r.path().engine.oneShotDone);

    r.p.setCaptureEnabled (true);
    auto b = r.makeBuffer (256);
    for (int i = 0; i < 256; ++i)
        b.setSample (0, i, 0.5f);
    r.process (b);

    EXPECT_EQ (r.display().publishedPhase.load(), 1.0f);
    for (int i = 0; i < 127; ++i)
        ASSERT_EQ (r.display().waveLow[(size_t) i].load(), 0.0f) << i;
    // mono is the mean of both channels (0.25); the low band rises towards it, at a gain of 1.
    EXPECT_NEAR (r.display().waveLow[127].load(), r.path().displayLowState, 1.0e-5f);
    EXPECT_GT (r.path().displayLowState, 0.0f);
    EXPECT_GT (r.display().waveHigh[127].load(), 0.1f);
}

TEST (Display, SwingSpreadsEachStepOverAllBins)
{
    Rig r;
    r.p.setCaptureEnabled (true);
    r.set ("swing", 1.0f);
    r.set ("mix", 0.5f);
    r.head.advance = false;
    r.head.info.setPpqPosition ({}); // playing without a song position: the loop runs from 0 on its own

    // One loop is 48000 samples; swing 1 gives the first step 36000 of them. The second step is
    // louder: each bin it reaches rises above what fading alone leaves of the first step's peak.
    const struct
    {
        int steps;
        float level;
    } steps[] { { 36000, 0.05f }, { 12000, 0.5f } };
    for (const auto& step : steps)
    {
        const auto before = binsOf (r.display().waveHigh);
        auto b = r.makeBuffer (step.steps);
        fillNoise (b, 0, 2, step.level, 8);
        r.process (b);
        for (size_t i = 0; i < before.size(); ++i)
            ASSERT_GT (r.display().waveHigh[i].load(), before[i] * DisplayCapture::fadeFactor (step.steps, 48000.0))
                << step.steps << " " << i;
    }
}

TEST (Display, BinsShowTheUndelayedInput)
{
    Rig a, b;
    for (auto* r : { &a, &b })
    {
        r->p.setCaptureEnabled (true);
        r->set ("band", 0.0f);
    }
    b.set ("lookahead", 12.0f);
    for (unsigned k = 0; k < 8; ++k)
        for (auto* r : { &a, &b })
        {
            auto buffer = r->makeBuffer (1000);
            fillNoise (buffer, 0, 2, 0.5f, k);
            r->process (buffer);
        }
    for (int i = 0; i < 128; ++i)
    {
        ASSERT_EQ (a.display().waveLow[(size_t) i].load(), b.display().waveLow[(size_t) i].load()) << i;
        ASSERT_EQ (a.display().waveHigh[(size_t) i].load(), b.display().waveHigh[(size_t) i].load()) << i;
    }
}

TEST (Display, HighBinsCarryTheHighBandGain)
{
    // A steady gain of 0.25 and a signal at half the sample rate, almost all above the crossover.
    for (float band : { 0.0f, 1.0f })
    {
        Rig r;
        settleAtQuarterGain (r, band);
        r.p.setCaptureEnabled (true);
        auto b = r.makeBuffer (4096);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 4096; ++i)
                b.setSample (c, i, (i & 1) ? -1.0f : 1.0f);
        r.process (b);
        float peak = 0.0f;
        for (const auto& bin : r.display().waveHigh)
            peak = std::max (peak, bin.load());
        EXPECT_NEAR (peak, band == 0.0f ? 1.0f : 0.25f, 0.03f) << band;
    }
}

//==============================================================================
TEST (Bypass, PassesTheInputDelayedByTheReportedLatency)
{
    Rig r;
    r.set ("mix", 0.0f); // processing leaves the level untouched: output = delayed input
    r.set ("lookahead", 5.0f);
    r.run (0);
    ASSERT_EQ (r.hostLatency(), 240);

    std::vector<float> in, out;
    const int sizes[] { 100, 333, 17, 512, 240, 1, 64, 700 };
    for (int k = 0; k < 8; ++k)
    {
        const int n = sizes[k];
        auto b = r.makeBuffer (n);
        fillNoise (b, 0, 2, 0.9f, 20u + (unsigned) k);
        for (int i = 0; i < n; ++i)
            in.push_back (b.getSample (1, i));
        juce::MidiBuffer midi;
        if (k % 2 == 0)
            r.p.processBlockBypassed (b, midi);
        else
            r.process (b, midi);
        for (int i = 0; i < n; ++i)
            out.push_back (b.getSample (1, i));
    }
    for (size_t t = 0; t < out.size(); ++t)
        ASSERT_EQ (out[t], t >= 240 ? in[t - 240] : 0.0f) << t;
}

TEST (Bypass, EngineAndDisplayStandStill)
{
    Rig r;
    r.p.setCaptureEnabled (true);
    r.run (1000);
    const double loop = r.path().engine.loopPhase;
    const float gain = r.path().engine.gain, published = r.display().publishedGain.load(), bin = r.display().waveHigh[0].load();

    auto b = r.makeBuffer (512);
    fillNoise (b, 0, 2, 0.5f, 1);
    const juce::AudioBuffer<float> in (b);
    juce::MidiBuffer midi;
    r.p.processBlockBypassed (b, midi);

    EXPECT_EQ (r.path().engine.loopPhase, loop);
    EXPECT_EQ (r.path().engine.gain, gain);
    EXPECT_EQ (r.display().publishedGain.load(), published);
    EXPECT_EQ (r.display().waveHigh[0].load(), bin);
    for (int i = 0; i < 512; ++i) // no lookahead: the input passes as it is
        ASSERT_EQ (b.getSample (0, i), in.getSample (0, i));
}

//==============================================================================
// Input that is not audio (not a number, infinite, or finite but far beyond any real level) may
// spoil the output of its own block, but no state keeps it: from the next block on (once the
// lookahead has let it out) the output is finite, and soon it is that of a twin that was given
// silence in its place.
TEST (BadInput, NeverSticks)
{
    struct Mode
    {
        const char* name;
        std::function<void (Rig&)> setUp;
    };
    const Mode modes[] {
        { "default", [] (Rig&) {} },
        { "band 0", [] (Rig& r) { r.set ("band", 0.0f); } },
        { "band 0.5 and lookahead", [] (Rig& r) { r.set ("band", 0.5f); r.set ("lookahead", 12.0f); } },
        { "dynamic mode", [] (Rig& r) { r.set ("dynamic", 1.0f); } },
        { "AUDIO with dynamics", [] (Rig& r) { r.set ("trigger", 2.0f); r.set ("dynamic", 1.0f); } },
        { "MIDI with dynamics", [] (Rig& r) { r.set ("trigger", 1.0f); r.set ("dynamic", 1.0f); } },
        { "editor open", [] (Rig& r) { r.p.setCaptureEnabled (true); r.set ("band", 0.3f); } },
        { "everything", [] (Rig& r)
          {
              r.set ("band", 0.5f);
              r.set ("lookahead", 5.0f);
              r.set ("trigger", 2.0f);
              r.set ("dynamic", 1.0f);
              r.p.setCaptureEnabled (true);
          } },
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float badValues[] { std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.0e30f, -1.0e30f,
                              std::numeric_limits<float>::max() };

    constexpr int blockSize = 480, badBlock = 3, numBlocks = 450; // 4.5 s at 48 kHz
    for (const bool sidechain : { false, true })
        for (const auto& mode : modes)
            for (const float bad : badValues)
            {
                const auto where = [&] (int block)
                {
                    return std::string (mode.name) + (sidechain ? ", sidechain" : "") + ", input " + std::to_string (bad)
                           + ", block " + std::to_string (block);
                };

                Rig a (48000.0, blockSize, sidechain), b (48000.0, blockSize, sidechain);
                mode.setUp (a);
                mode.setUp (b);
                const int numChannels = a.numMain() + a.numSide();
                float lastDifference = 0.0f;
                for (int block = 0; block < numBlocks; ++block)
                {
                    auto x = a.makeBuffer (blockSize);
                    fillNoise (x, 0, numChannels, 0.5f, (unsigned) block);
                    if (block % 25 == 10)
                        for (int c = 0; c < numChannels; ++c)
                            x.setSample (c, 200, 0.99f); // a transient for the detectors
                    auto y = x;
                    if (block == badBlock)
                        for (int c = 0; c < numChannels; ++c)
                            for (const int i : { 0, 100, 101, blockSize - 1 })
                            {
                                x.setSample (c, i, (i & 1) ? -bad : bad);
                                y.setSample (c, i, 0.0f);
                            }
                    juce::MidiBuffer midi;
                    if (block % 25 == 2)
                        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 50);

                    a.process (x, midi);
                    b.process (y, midi);

                    // The 12 ms lookahead lets the last bad samples out in the second block after.
                    if (block > badBlock + 2)
                    {
                        for (int c = 0; c < a.numMain(); ++c)
                            for (int i = 0; i < blockSize; ++i)
                                ASSERT_TRUE (std::isfinite (x.getSample (c, i))) << where (block) << ", sample " << i;
                        ASSERT_TRUE (std::isfinite (a.display().publishedGain.load())) << where (block);
                    }
                    if (block >= numBlocks - 50)
                        for (int c = 0; c < a.numMain(); ++c)
                            for (int i = 0; i < blockSize; ++i)
                                lastDifference = std::max (lastDifference, std::abs (x.getSample (c, i) - y.getSample (c, i)));
                }
                EXPECT_LT (lastDifference, 1.0e-3f) << where (numBlocks);
                for (size_t bin = 0; bin < 128; ++bin)
                    ASSERT_TRUE (std::isfinite (a.display().waveLow[bin].load()) && std::isfinite (a.display().waveHigh[bin].load()))
                        << where (numBlocks) << ", bin " << bin;
            }
}

TEST (BadInput, LoudAudioIsAudio)
{
    // Far above full scale and still played and detected as it is, its trace in the audio
    // trigger's average included: a transient loud enough keeps the next one, 60 ms later, from
    // firing.
    struct Case
    {
        float loud;
        std::vector<int> fired;
    };
    const Case cases[] { { 8.0f, { 10, 2890 } }, { 1000.0f, { 10 } }, { 1.0e9f, { 10 } } };
    for (const auto& c : cases)
    {
        Rig r;
        r.set ("trigger", 2.0f);
        r.set ("mix", 0.0f);
        auto b = r.makeBuffer (64);
        b.setSample (0, 10, c.loud);
        r.process (b);
        EXPECT_EQ (b.getSample (0, 10), c.loud);

        Rig t;
        t.set ("trigger", 2.0f);
        const auto loudThenBurst = [&c, burst = bursts ({ 2890 }, 0.5f)] (int i) { return i == 10 ? c.loud : burst (i); };
        EXPECT_EQ (audioTriggerFirings (t, loudThenBurst, 3000), c.fired) << c.loud;
    }
}

//==============================================================================
// A host may send any value, NaN included, for any parameter the block reads. NaN reads as the
// last value the parameter held that was not NaN: the output is that of a processor whose
// parameter never left that value.
TEST (BadInput, ANaNParameterReadsAsItsLastValue)
{
    const char* const ids[] { "mix",  "depth", "smooth",  "rate",    "ratemod", "swing",
                              "nudge", "curve", "band", "dynamic", "trigger", "lookahead" };
    // Values away from the defaults, so that the last value is not the default.
    const std::pair<const char*, float> settings[] {
        { "mix", 0.7f },   { "depth", 0.8f },  { "smooth", 0.3f },   { "rate", 1.0f },
        { "ratemod", 1.0f }, { "swing", 0.4f }, { "nudge", 0.1f },    { "curve", 2.0f },
        { "band", 0.5f },  { "dynamic", 1.0f }, { "trigger", 2.0f }, { "lookahead", 3.0f },
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();

    for (const char* id : ids)
    {
        Rig a, b;
        for (const auto& [setting, value] : settings)
        {
            a.set (setting, value);
            b.set (setting, value);
        }
        for (int block = 0; block < 40; ++block)
        {
            if (block == 2)
                b.p.apvts.getRawParameterValue (id)->store (nan);
            auto x = a.makeBuffer (512);
            fillNoise (x, 0, a.numMain(), 0.5f, (unsigned) block);
            auto y = x;
            a.process (x);
            b.process (y);
            for (int c = 0; c < a.numMain(); ++c)
                for (int i = 0; i < 512; ++i)
                    ASSERT_EQ (y.getSample (c, i), x.getSample (c, i)) << id << ", block " << block << ", sample " << i;
        }
    }
}

// NaN through a parameter object, as a host's setValue hands it on: whatever the parameter makes
// of it, the output stays finite.
TEST (BadInput, ANaNSetOnAParameterKeepsTheOutputFinite)
{
    const int count = TandrelAudioProcessor().getParameters().size();
    for (int index = 0; index < count; ++index)
    {
        Rig r;
        r.set ("band", 0.5f);
        r.set ("lookahead", 3.0f);
        auto* parameter = r.p.getParameters()[index];
        const auto name = parameter->getName (32);
        parameter->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
        for (int block = 0; block < 20; ++block)
        {
            auto x = r.makeBuffer (512);
            fillNoise (x, 0, r.numMain(), 0.5f, (unsigned) block);
            r.process (x);
            for (int c = 0; c < r.numMain(); ++c)
                for (int i = 0; i < 512; ++i)
                    ASSERT_TRUE (std::isfinite (x.getSample (c, i))) << name << ", block " << block << ", sample " << i;
        }
    }
}

//==============================================================================
// A block before the first prepareToPlay (a host may process before it activates) leaves the audio
// and the signal path as they are.
TEST (Unprepared, ABlockPassesUntouched)
{
    for (const bool bypassed : { false, true })
        for (const int n : { 0, 1, 512 })
        {
            TandrelAudioProcessor p;
            p.apvts.getParameter ("lookahead")->setValueNotifyingHost (1.0f);
            juce::AudioBuffer<float> b (4, n);
            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < n; ++i)
                    b.setSample (c, i, (float) (c * 1000 + i + 1));
            juce::MidiBuffer midi;
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);

            auto done = std::async (std::launch::async, [&] {
                if (bypassed)
                    p.processBlockBypassed (b, midi);
                else
                    p.processBlock (b, midi);
            });
            if (done.wait_for (std::chrono::seconds (60)) != std::future_status::ready)
            {
                // A loop without progress cannot be stopped: the test program ends.
                ADD_FAILURE() << "waited a minute for a block of " << n << " before prepareToPlay to return";
                std::fflush (nullptr);
                std::_Exit (1);
            }

            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (b.getSample (c, i), (float) (c * 1000 + i + 1)) << bypassed << " " << n;
            EXPECT_EQ (p.signalPathState().latencySamples, 0);
            EXPECT_EQ (p.signalPathState().engine.gain, 1.0f);
            EXPECT_EQ (p.signalPathState().lastTriggerMode, -1);
        }
}

// Prepared for mono, then set to stereo without prepareToPlay: the second channel passes as it
// came until the next preparation, the first goes on as before.
TEST (Unprepared, ChannelsBeyondThePreparedOnesPassUntouched)
{
    juce::AudioProcessor::BusesLayout mono, stereo;
    mono.inputBuses = { juce::AudioChannelSet::mono(), juce::AudioChannelSet::disabled() };
    mono.outputBuses = { juce::AudioChannelSet::mono() };
    stereo.inputBuses = { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled() };
    stereo.outputBuses = { juce::AudioChannelSet::stereo() };

    for (const bool bypassed : { false, true })
        for (const float band : { 1.0f, 0.5f })
        {
            Rig a, b; // b changes its layout
            for (auto* r : { &a, &b })
            {
                ASSERT_TRUE (r->p.setBusesLayout (mono));
                r->prepare (48000.0, 512);
                r->set ("lookahead", 12.0f);
                r->set ("band", band);
            }
            ASSERT_TRUE (b.p.setBusesLayout (stereo));

            for (int block = 0; block < 6; ++block)
            {
                juce::AudioBuffer<float> x (1, 512), y (2, 512);
                fillNoise (x, 0, 1, 0.5f, (unsigned) block);
                fillNoise (y, 1, 1, 0.5f, (unsigned) block + 100);
                y.copyFrom (0, 0, x, 0, 0, 512);
                const auto second = juce::AudioBuffer<float> (y);
                juce::MidiBuffer midi;
                if (bypassed)
                {
                    a.p.processBlockBypassed (x, midi);
                    b.p.processBlockBypassed (y, midi);
                }
                else
                {
                    a.process (x);
                    b.process (y);
                }
                for (int i = 0; i < 512; ++i)
                {
                    ASSERT_EQ (y.getSample (0, i), x.getSample (0, i)) << bypassed << " " << band << " " << block << " " << i;
                    ASSERT_EQ (y.getSample (1, i), second.getSample (1, i)) << bypassed << " " << band << " " << block << " " << i;
                }
            }

            // Prepared again, both channels play.
            b.prepare (48000.0, 512);
            EXPECT_EQ (b.path().lookahead.lookaheadDelay.getNumChannels(), 2);
        }
}

//==============================================================================
// A restore or a program change that moves the lookahead tells the host the new latency on that
// call; the latency timer does not take it back before the block that plays it, and after that
// block what the host hears ends at the delay that plays.
TEST (Latency, ARestoreOrProgramChangeReportsItAtOnce)
{
    const auto stateWithLookahead = [] (float ms)
    {
        TandrelAudioProcessor source;
        source.apvts.getParameter ("lookahead")->setValueNotifyingHost (ms / 12.0f);
        juce::MemoryBlock state;
        source.getStateInformation (state);
        return state;
    };
    const auto twelve = stateWithLookahead (12.0f);

    {
        // Before the first activation nothing is told: activation tells it.
        TandrelAudioProcessor p;
        LatencyCounter counter;
        p.addListener (&counter);
        p.setStateInformation (twelve.getData(), (int) twelve.getSize());
        EXPECT_EQ (p.getLatencySamples(), 0);
        EXPECT_TRUE (counter.reported.empty());
        p.prepareToPlay (48000.0, 512);
        EXPECT_EQ (p.getLatencySamples(), 576);
        p.removeListener (&counter);
    }

    Rig r;
    LatencyCounter counter;
    r.p.addListener (&counter);
    r.run (32);

    r.p.setStateInformation (twelve.getData(), (int) twelve.getSize());
    EXPECT_EQ (r.p.getLatencySamples(), 576);
    EXPECT_EQ (r.hostLatency(), 576) << "the timer before the next block";
    EXPECT_EQ (r.path().latencySamples, 0) << "the delay changes with the next block";
    r.run (32);
    EXPECT_EQ (r.path().latencySamples, 576);
    EXPECT_EQ (r.hostLatency(), 576);

    r.p.setCurrentProgram (0); // no lookahead
    EXPECT_EQ (r.p.getLatencySamples(), 0);
    EXPECT_EQ (r.hostLatency(), 0);
    r.run (32);
    EXPECT_EQ (r.hostLatency(), 0);
    EXPECT_EQ (counter.reported, (std::vector<int> { 576, 0 }));

    // The lookahead moves again before the next block: the host hears the block's own latency.
    r.p.setStateInformation (twelve.getData(), (int) twelve.getSize());
    r.set ("lookahead", 5.0f);
    r.run (32);
    EXPECT_EQ (r.path().latencySamples, 240);
    EXPECT_EQ (r.hostLatency(), 240);
    EXPECT_EQ (counter.reported, (std::vector<int> { 576, 0, 576, 240 }));
    r.p.removeListener (&counter);
}
