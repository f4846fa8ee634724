#include "DuckEngine.h"
#include "KernelForms.h"
#include "ReferenceDynamics.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace
{
// A table whose level at x is x (0..1 across the cycle), so a gain shows where the curve was read.
struct RampTable
{
    RampTable()
    {
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = (float) i / 2048.0f;
    }
    std::array<float, 2048> t {};
};

struct FlatTable
{
    explicit FlatTable (float level) { t.fill (level); }
    std::array<float, 2048> t {};
};

// An engine whose gain jumps straight to the target, so each gain is the level just read.
void makeInstant (DuckEngine& e, const float* table)
{
    e.table.store (table);
    e.smoothCoef = 1.0;
    e.depth = 1.0f;
    e.mix = 1.0f;
    e.dynamicScale = 1.0f;
    e.freeRun = false;
    e.hostPlaying = true;
}
} // namespace

TEST (DuckEngine, SwingAndNudgeMoveTheReadPosition)
{
    struct Case
    {
        int mode;
        float swing, nudge;
        double phase; // loop phase in SYNC, pass phase otherwise
        double expectedRead;
    };
    const Case cases[] {
        { DuckEngine::sync, 0.0f, 0.0f, 0.25, 0.5 },          // middle of the first step
        { DuckEngine::sync, 0.0f, 0.0f, 0.75, 0.5 },          // middle of the second step
        { DuckEngine::sync, 1.0f, 0.0f, 0.25, 1.0 / 3.0 },    // swing 1: first step spans 3/4 of the loop
        { DuckEngine::sync, 1.0f, 0.0f, 0.75, 0.0 },          // swing 1: the second step begins
        { DuckEngine::sync, 0.5f, 0.0f, 0.3125, 0.5 },        // pivot 0.625
        { DuckEngine::sync, 0.0f, 0.25f, 0.1, 0.45 },         // nudge adds a quarter step
        { DuckEngine::sync, 0.0f, -0.5f, 0.1, 0.7 },          // nudge -0.5 and 0.5 read the same place
        { DuckEngine::sync, 0.0f, 0.5f, 0.1, 0.7 },
        { DuckEngine::sync, 0.0f, -0.25f, 0.05, 0.85 },       // wraps below 0
        { DuckEngine::midi, 1.0f, 0.3f, 0.25, 0.25 },         // a pass ignores swing and nudge
        { DuckEngine::audio, 0.0f, -0.5f, 0.6, 0.6 },
    };

    RampTable ramp;
    for (const auto& c : cases)
    {
        DuckEngine e;
        makeInstant (e, ramp.t.data());
        e.mode = c.mode;
        e.swing = c.swing;
        e.nudge = c.nudge;
        e.loopPhase = e.oneShotPhase = c.phase;
        e.loopInc = e.oneShotInc = 0.001;

        EXPECT_NEAR (e.nextGain(), c.expectedRead, 2.0e-6) << "mode " << c.mode << " swing " << c.swing
                                                           << " nudge " << c.nudge << " phase " << c.phase;
        // Nudge shifts what is read, never the phase itself.
        EXPECT_DOUBLE_EQ (c.mode == DuckEngine::sync ? e.loopPhase : e.oneShotPhase, c.phase + 0.001);
    }
}

TEST (DuckEngine, LoopWrapsOnceAndHoldsWhileTheHostIsStopped)
{
    FlatTable flat (0.5f);
    DuckEngine e;
    makeInstant (e, flat.t.data());
    e.loopPhase = 0.9;
    e.loopInc = 0.25;

    e.nextGain();
    EXPECT_DOUBLE_EQ (e.loopPhase, 0.9 + 0.25 - 1.0);

    e.hostPlaying = false;
    for (int i = 0; i < 10; ++i)
        e.nextGain();
    EXPECT_DOUBLE_EQ (e.loopPhase, 0.9 + 0.25 - 1.0);

    e.freeRun = true; // the standalone wrapper runs the loop without a playing host
    e.nextGain();
    EXPECT_DOUBLE_EQ (e.loopPhase, 0.9 + 0.25 - 1.0 + 0.25);
}

TEST (DuckEngine, PassEndsExactlyAtOneAndReturnsToUnity)
{
    FlatTable zero (0.0f);
    DuckEngine e;
    makeInstant (e, zero.t.data());
    e.smoothCoef = 0.5;
    e.mode = DuckEngine::midi;
    e.oneShotInc = 0.3;

    float g = 1.0f;
    for (int i = 0; i < 4; ++i) // positions 0, 0.3, 0.6, 0.9 read the curve
        g = e.nextGain();
    EXPECT_TRUE (e.oneShotDone);
    EXPECT_EQ (e.oneShotPhase, 1.0);
    EXPECT_FLOAT_EQ (g, 1.0f / 16.0f);

    for (int i = 0; i < 40; ++i)
    {
        const float next = e.nextGain();
        EXPECT_GE (next, g);
        g = next;
    }
    EXPECT_EQ (g, 1.0f);
    EXPECT_EQ (e.oneShotPhase, 1.0);

    // A finished pass means nothing in SYNC mode.
    e.mode = DuckEngine::sync;
    e.smoothCoef = 1.0;
    EXPECT_FLOAT_EQ (e.nextGain(), 0.0f);
}

TEST (DuckEngine, DepthMixAndDynamicScaleShapeTheTarget)
{
    struct Case
    {
        float level, depth, dynamicScale, mix, expected;
    };
    const Case cases[] {
        { 0.0f, 1.0f, 1.0f, 1.0f, 0.0f },
        { 0.0f, 1.0f, 1.3f, 1.0f, 0.0f },    // depth x scale is limited to 1
        { 0.0f, 0.5f, 1.0f, 1.0f, 0.5f },
        { 0.0f, 0.5f, 1.5f, 1.0f, 0.25f },
        { 0.0f, 1.0f, 0.0f, 1.0f, 1.0f },
        { 0.0f, 1.0f, 1.0f, 0.0f, 1.0f },    // mix 0 is dry whatever the curve
        { 0.0f, 1.0f, 1.0f, 0.5f, 0.5f },
        { 0.4f, 0.5f, 1.0f, 0.5f, 0.85f },
    };
    for (const auto& c : cases)
    {
        FlatTable flat (c.level);
        DuckEngine e;
        makeInstant (e, flat.t.data());
        e.depth = c.depth;
        e.dynamicScale = c.dynamicScale;
        e.mix = c.mix;
        EXPECT_FLOAT_EQ (e.nextGain(), c.expected) << c.level << " " << c.depth << " " << c.dynamicScale << " " << c.mix;
    }
}

TEST (DuckEngine, WithoutATableTheLevelIsOneAndPhasesStillMove)
{
    for (int mode : { (int) DuckEngine::sync, (int) DuckEngine::midi })
    {
        DuckEngine e;
        makeInstant (e, nullptr);
        e.gain = 0.25f;
        e.mode = mode;
        e.loopInc = e.oneShotInc = 0.125;
        EXPECT_FLOAT_EQ (e.nextGain(), 1.0f);
        EXPECT_DOUBLE_EQ (mode == DuckEngine::sync ? e.loopPhase : e.oneShotPhase, 0.125);
    }
}

TEST (DuckEngine, GainSettlesWithTheSmoothingTimeConstant)
{
    constexpr double rate = 48000.0;
    for (float smooth : { 0.0f, 0.2f, 1.0f })
    {
        FlatTable flat (0.25f);
        DuckEngine e;
        makeInstant (e, flat.t.data());
        e.smoothCoef = DuckEngine::smoothingCoefficient (smooth, rate);

        const double tau = 0.0004 + 0.0216 * smooth;
        const int n = (int) std::lround (tau * rate);
        for (int i = 0; i < n; ++i)
            e.nextGain();
        EXPECT_NEAR ((e.gain - 0.25f) / 0.75f, std::exp (-1.0), 0.01) << smooth;
    }
}

TEST (CycleTiming, StepLengthForEveryRateAndModifier)
{
    const double quarters[] { 0.25, 0.5, 1.0, 2.0, 4.0 };
    struct Mod
    {
        int index;
        double factor;
    };
    const Mod mods[] { { 0, 1.0 }, { 1, 2.0 / 3.0 }, { 2, 1.5 }, { 3, 1.5 }, { -1, 1.0 } };

    for (double q : quarters)
        for (const auto& m : mods)
            EXPECT_DOUBLE_EQ (DuckEngine::stepQuarters (q, m.index), m.factor * q) << q << " " << m.index;

    EXPECT_DOUBLE_EQ (DuckEngine::stepQuarters (0.25, 1), 1.0 / 6.0); // "1/16" triplet
    EXPECT_DOUBLE_EQ (DuckEngine::stepQuarters (0.01, 0), 0.03125);
}

TEST (CycleTiming, TempoAndIncrements)
{
    struct Case
    {
        double reportedTempo, expectedBpm;
    };
    const Case cases[] { { 120.0, 120.0 }, { 0.0, 120.0 }, { 1.0, 120.0 }, { 1.5, 1.5 }, { -60.0, 120.0 }, { 174.0, 174.0 } };

    for (const auto& c : cases)
    {
        DuckEngine e;
        e.sampleRate = 48000.0;
        DuckEngine::Transport t;
        t.tempo = c.reportedTempo;
        e.applyCycleTiming (1.0, t);
        EXPECT_EQ (e.bpm, c.expectedBpm);
        EXPECT_EQ (e.oneShotInc, c.expectedBpm / 60.0 / 48000.0 / 1.0);
        EXPECT_EQ (e.loopInc, e.oneShotInc * 0.5);
    }

    // 120 BPM, a quarter-note step at 48 kHz: a pass lasts 24000 samples, the loop 48000.
    DuckEngine e;
    e.sampleRate = 48000.0;
    e.applyCycleTiming (1.0, {});
    EXPECT_DOUBLE_EQ (1.0 / e.oneShotInc, 24000.0);
    EXPECT_DOUBLE_EQ (1.0 / e.loopInc, 48000.0);
}

TEST (CycleTiming, SongPositionLocksTheLoopInSyncOnly)
{
    struct Case
    {
        double ppq, stepQuarters, expectedPhase;
    };
    const Case cases[] {
        { 0.0, 1.0, 0.0 },     { 0.5, 1.0, 0.25 },   { 3.0, 1.0, 0.5 },    { -0.5, 1.0, 0.75 },
        { -4.0, 1.0, 0.0 },    { 5.5, 0.25, 0.0 },   { 5.625, 0.25, 0.25 }, { 10.0, 4.0, 0.25 },
        { 1.0, 1.0 / 6.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        DuckEngine e;
        e.loopPhase = 0.9;
        DuckEngine::Transport t;
        t.hasPpq = true;
        t.ppq = c.ppq;
        t.playing = false;
        e.applyCycleTiming (c.stepQuarters, t);
        EXPECT_NEAR (e.loopPhase, c.expectedPhase, 1.0e-12) << c.ppq << " " << c.stepQuarters;
        EXPECT_FALSE (e.hostPlaying);
    }

    DuckEngine e;
    e.loopPhase = 0.9;
    e.applyCycleTiming (1.0, {}); // no position reported: the loop keeps its phase
    EXPECT_EQ (e.loopPhase, 0.9);

    DuckEngine::Transport t;
    t.hasPpq = true;
    t.ppq = 0.5;
    e.mode = DuckEngine::midi;
    e.applyCycleTiming (1.0, t);
    EXPECT_EQ (e.loopPhase, 0.9);
}

namespace
{
// The engine's dynamic target for one pair of envelopes.
float dynamicTarget (float fastEnv, float slowEnv)
{
    float target = 0.0f, release = 0.0f;
    DuckKernels::dynamicTargets (&fastEnv, &slowEnv, 1, 0.001f, 0.0001f, &target, &release);
    return target;
}
} // namespace

TEST (Dynamics, TargetFollowsTheLevelDifference)
{
    struct Case
    {
        float ratio, expected;
    };
    const Case cases[] {
        { 0.1f, 0.4628f }, { 0.5f, 0.6786f }, { 1.0f, 1.0f }, { 1.5f, 1.2049f }, { 2.0f, 1.3f }, { 40.0f, 1.3f },
        { 0.0f, 0.45f },   // the ratio is held at 0.0001 (-80 dB): tanh is all but -1
    };
    for (const auto& c : cases)
        EXPECT_NEAR (dynamicTarget (c.ratio * 0.5f, 0.5f), c.expected, 5.0e-5f) << c.ratio;

    // Silence, or a slow envelope at or below 0.0001, gives 1 whatever the fast envelope does.
    EXPECT_EQ (dynamicTarget (0.5f, 0.0001f), 1.0f);
    EXPECT_EQ (dynamicTarget (0.0f, 0.0f), 1.0f);
}

TEST (Dynamics, VelocityFactors)
{
    const std::pair<int, float> cases[] { { 1, 0.4571f }, { 64, 0.9035f }, { 100, 1.1587f }, { 127, 1.3f } };
    for (const auto& [velocity, expected] : cases)
        EXPECT_NEAR (DuckDynamics::velocityFactor (velocity), expected, 5.0e-5f) << velocity;
}

TEST (Dynamics, ReferenceLogarithmAndTanhStayWithinTwoUlps)
{
    const auto ulpsOff = [] (float value, double exact)
    {
        const float rounded = std::abs ((float) exact);
        const double ulp = (double) std::nextafter (rounded, 2.0f) - (double) rounded;
        return std::abs ((double) value - exact) / ulp;
    };

    double worst = 0.0;
    for (float x = 1.0e-4f; x < 1.0e5f; x *= 1.00013f)
        worst = std::max (worst, ulpsOff (ReferenceDynamics::log10 (x), std::log10 ((double) x)));
    EXPECT_LT (worst, 2.0);
    EXPECT_EQ (ReferenceDynamics::log10 (1.0f), 0.0f);
    EXPECT_EQ (ReferenceDynamics::log10 (1000.0f), 3.0f);

    worst = 0.0;
    for (float y = -12.0f; y < 12.0f; y += 1.0e-4f * (1.0f + std::abs (y)))
        worst = std::max (worst, ulpsOff (ReferenceDynamics::tanh (y), std::tanh ((double) y)));
    for (float y = 1.0e-20f; y < 1.0f; y *= 1.001f)
        worst = std::max (worst, ulpsOff (ReferenceDynamics::tanh (y), std::tanh ((double) y)));
    EXPECT_LT (worst, 2.0);
    EXPECT_EQ (ReferenceDynamics::tanh (0.0f), 0.0f);
    EXPECT_EQ (ReferenceDynamics::tanh (30.0f), 1.0f);
    EXPECT_EQ (ReferenceDynamics::tanh (-30.0f), -1.0f);
}

// The vector kernels against the one-value-at-a-time form, lane for lane, in every form: envelopes over the
// whole range the detector meets (silence, the 0.0001 thresholds, ratios beyond both limits),
// and lengths that leave every possible remainder after the full vectors.
TEST (DuckKernels, DynamicTargetsGiveTheReferenceBitsInEveryForm)
{
    std::vector<float> fast, slow;
    const float levels[] { 0.0f, 1.0e-6f, 9.9999e-5f, 1.0e-4f, 1.0001e-4f, 0.003f, 0.1f, 0.5f, 1.0f, 4.0f, 1000.0f };
    for (const float f : levels)
        for (const float s : levels)
        {
            fast.push_back (f);
            slow.push_back (s);
        }
    for (float x = 1.0e-5f; x < 100.0f; x *= 1.0007f)
    {
        fast.push_back (x);
        slow.push_back (0.37f);
    }

    const float releaseFast = 0.00035f, releaseSlow = 0.00005f;
    enginetest::forEachKernelForm ([&] (const char* kernels) {
        for (const int n : { (int) fast.size(), 1, 3, 5, 7, 13, 31, 33, 64 })
        {
            std::vector<float> target ((size_t) n + 1, -7.0f), release ((size_t) n + 1, -7.0f);
            DuckKernels::dynamicTargets (fast.data(), slow.data(), n, releaseFast, releaseSlow, target.data(), release.data());
            for (int i = 0; i < n; ++i)
            {
                const float t = ReferenceDynamics::target (fast[(size_t) i], slow[(size_t) i]);
                ASSERT_EQ (target[(size_t) i], t) << kernels << ", n " << n << ", sample " << i;
                ASSERT_EQ (release[(size_t) i], ReferenceDynamics::releaseCoefficient (t, releaseFast, releaseSlow)) << kernels << ", sample " << i;
            }
            EXPECT_EQ (target[(size_t) n], -7.0f) << "wrote past the end";
            EXPECT_EQ (release[(size_t) n], -7.0f) << "wrote past the end";
        }
    });
}

// Curve levels of loop positions must be the bits the per-sample engine reads: slow and fast
// position steps (one table window serving eight samples, or not), positions at the table's end,
// swing and nudge, with and without a table, for every length's remainder.
TEST (DuckKernels, LoopLevelsGiveThePlainReadsInEveryForm)
{
    std::array<float, 2048> table {};
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = 0.5f + 0.5f * (float) std::sin ((double) i * 0.0123) * (i % 7 == 0 ? 0.3f : 1.0f);
    const int32_t mask = (int32_t) table.size() - 1;

    std::vector<double> positions;
    for (const double step : { 1.0e-5, 3.1e-4, 0.0029, 0.37 })
    {
        double p = 0.0;
        for (int i = 0; i < 1000; ++i)
        {
            positions.push_back (p);
            p += step;
            if (p >= 1.0)
                p -= 1.0;
        }
    }
    for (double p = 0.996; p < 1.0; p += 0.0001)
        positions.push_back (p);
    // Halves' edges, where a warped position can round to 1, and 1 itself (a song position that
    // lands a hair below a loop's start).
    for (const double edge : { 0.5, 0.55, 0.6, 0.675, 0.7, 0.75 })
    {
        positions.push_back (edge);
        positions.push_back (std::nextafter (edge, 0.0));
    }
    positions.push_back (std::nextafter (1.0, 0.0));
    positions.push_back (1.0);

    struct Case
    {
        float swing, nudge;
        bool withTable;
    };
    for (const Case c : { Case { 0.0f, 0.0f, true }, Case { 0.0f, -0.5f, true }, Case { 0.7f, 0.5f, true },
                          Case { 0.4f, 0.0f, true }, Case { 1.0f, -0.13f, true }, Case { 0.3f, 0.2f, false } })
    {
        DuckKernels::LoopWarp warp;
        warp.pivot = 0.5 + 0.25 * (double) c.swing;
        warp.pivotRest = 1.0 - warp.pivot;
        warp.shift = (double) c.nudge;
        const float* t = c.withTable ? table.data() : nullptr;

        enginetest::forEachKernelForm ([&] (const char* kernels) {
            for (const int n : { (int) positions.size(), 1, 7, 9, 64 })
            {
                std::vector<float> level ((size_t) n + 1, -7.0f), phase ((size_t) n + 1, -7.0f);
                DuckKernels::loopLevels (positions.data(), n, warp, t, mask, level.data(), phase.data());
                for (int i = 0; i < n; ++i)
                {
                    const double w = DuckEngine::warpLoopPosition (positions[(size_t) i], warp.pivot);
                    double x = warp.shift + w;
                    x -= std::floor (x);
                    const float expected = t != nullptr ? ShapeTable::levelAt (t, (float) x) : 1.0f;
                    ASSERT_EQ (level[(size_t) i], expected) << kernels << ", swing " << c.swing << ", nudge " << c.nudge << ", position " << positions[(size_t) i];
                    ASSERT_EQ (phase[(size_t) i], (float) w) << kernels << ", position " << positions[(size_t) i];
                }
                EXPECT_EQ (level[(size_t) n], -7.0f) << "wrote past the end";
                EXPECT_EQ (phase[(size_t) n], -7.0f) << "wrote past the end";
            }
        });
    }
}

