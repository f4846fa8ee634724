// The signal path's small units on their own, with numbers: what their coefficients do to a signal. (The gain's
// smoothing is checked on the engine, in DuckEngineTest.)

#include "dsp/BandSplit.h"
#include "dsp/DisplayCapture.h"
#include "dsp/DynamicsDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
const double oneOverE = std::exp (-1.0);
constexpr double twoPi = 6.283185307179586476925286766559;

// The samples a one-pole of coefficient c takes to carry a unit step 1 - 1/e of the way.
int samplesToTimeConstant (double c)
{
    double y = 0.0;
    int n = 0;
    while (y < 1.0 - oneOverE && n < 10'000'000)
    {
        y += (1.0 - y) * c;
        ++n;
    }
    return n;
}

// Peak level of the part above the crossover that the split leaves of a sine at f [Hz], with the
// gain at 0 and band 0 (the lows ducked out entirely), after the filter has settled.
float highPartOfSine (BandSplit split, double f, double sampleRate)
{
    constexpr int n = 48000;
    std::vector<float> x ((size_t) n), out ((size_t) n), gains ((size_t) n, 0.0f);
    for (int k = 0; k < n; ++k)
        x[(size_t) k] = (float) std::sin (twoPi * f * k / sampleRate);
    const float* in[] { x.data() };
    float* o[] { out.data() };
    split.process (1, in, o, gains.data(), n, 0.0f);
    float peak = 0.0f;
    for (int k = n / 2; k < n; ++k)
        peak = std::max (peak, std::abs (out[(size_t) k]));
    return peak;
}
} // namespace

TEST (DynamicsDetector, EachCoefficientReachesItsTimeConstant)
{
    struct Case
    {
        float DynamicsDetector::*coef;
        double seconds;
        const char* name;
    };
    const Case cases[] {
        { &DynamicsDetector::fastAttackCoef, 0.0008, "fast attack" },    { &DynamicsDetector::fastReleaseCoef, 0.025, "fast release" },
        { &DynamicsDetector::dynReleaseFastCoef, 0.06, "depth release, fast" }, { &DynamicsDetector::dynReleaseSlowCoef, 0.42, "depth release, slow" },
        { &DynamicsDetector::slowAttackCoef, 0.5, "slow attack" },       { &DynamicsDetector::slowReleaseCoef, 2.0, "slow release" },
    };
    for (double rate : { 44100.0, 96000.0 })
    {
        DynamicsDetector d;
        d.prepare (rate);
        for (const auto& c : cases)
            EXPECT_NEAR (samplesToTimeConstant ((double) (d.*c.coef)), c.seconds * rate, 1.0) << c.name << " at " << rate;
    }
}

TEST (DynamicsDetector, EnvelopesRiseWithTheAttackAndFallWithTheRelease)
{
    DynamicsDetector d;
    d.prepare (48000.0);
    float fe = 0.0f, se = 0.0f;
    const auto run = [&] (float a, int n)
    {
        for (int k = 0; k < n; ++k)
            DynamicsDetector::stepEnvelopes (a, fe, se, d.fastAttackCoef, d.fastReleaseCoef, d.slowAttackCoef, d.slowReleaseCoef);
    };

    run (1.0f, 38); // 0.8 ms
    EXPECT_NEAR (fe, 1.0 - oneOverE, 0.01);
    EXPECT_LT (se, 0.01f); // the slow one follows the fast one over half a second

    run (1.0f, 48000 - 38);
    EXPECT_NEAR (fe, 1.0f, 1.0e-5f);
    EXPECT_GT (se, 0.8f);
    const float slowBefore = se;

    run (0.0f, 1200); // 25 ms
    EXPECT_NEAR (fe, oneOverE, 0.01);
    EXPECT_LT (se, slowBefore);
    EXPECT_GT (se, 0.95f * slowBefore); // falling over two seconds
}

TEST (BandSplit, CrossoverSitsAtTheCutoff)
{
    const struct
    {
        float band, cutoffHz;
    } cases[] { { 0.0f, 60.0f }, { 0.5f, 244.95f }, { 1.0f, 1000.0f } };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (BandSplit::cutoffHz (c.band), c.cutoffHz, 0.01f) << c.band;

        BandSplit split;
        split.prepare (48000.0);
        split.setCutoff (BandSplit::cutoffHz (c.band), 48000.0);
        const double fc = (double) c.cutoffHz;
        EXPECT_NEAR (highPartOfSine (split, fc, 48000.0), 0.7071f, 0.05f) << c.band;  // -3 dB
        EXPECT_LT (highPartOfSine (split, fc / 10.0, 48000.0), 0.12f) << c.band;     // ducked with the lows
        EXPECT_GT (highPartOfSine (split, fc * 10.0, 48000.0), 0.9f) << c.band;      // left alone
    }
}

TEST (BandSplit, ACutoffWithinHalfAHertzKeepsTheCoefficient)
{
    BandSplit split;
    split.prepare (48000.0);
    EXPECT_EQ (split.lastBandCutoffHz, 250.0f);
    const float prepared = split.bandCoef;

    split.setCutoff (250.4f, 48000.0);
    EXPECT_EQ (split.bandCoef, prepared);
    EXPECT_EQ (split.lastBandCutoffHz, 250.0f);

    split.setCutoff (250.6f, 48000.0);
    EXPECT_GT (split.bandCoef, prepared);
    EXPECT_EQ (split.lastBandCutoffHz, 250.6f);
}

TEST (DisplayCapture, BinsFadeTo1OverEIn180ms)
{
    EXPECT_EQ (DisplayCapture::fadeFactor (0, 48000.0), 1.0f);
    EXPECT_NEAR (DisplayCapture::fadeFactor (8640, 48000.0), oneOverE, 1.0e-6);
    EXPECT_NEAR (DisplayCapture::fadeFactor (15876, 88200.0), oneOverE, 1.0e-6);
    // Blocks of any length fade alike over the same time.
    EXPECT_NEAR (std::pow (DisplayCapture::fadeFactor (64, 48000.0), 135.0f), DisplayCapture::fadeFactor (8640, 48000.0), 1.0e-5f);
}
