// The processor's signal path is split into stages and vectorised for speed; here it must give the
// same bits as the plain one-sample-at-a-time path, block after block, while parameters, transport,
// buses, MIDI and input change at random.

#include "EngineTestSupport.h"
#include "KernelForms.h"
#include "ReferenceSignalPath.h"

#include <cstring>
#include <memory>

using namespace enginetest;

namespace
{
enum class Buses
{
    stereo,
    stereoWithSidechain,
    monoWithMonoSidechain
};

// The main bus is mono only for the mono layout; the sidechain is disabled for plain stereo and
// otherwise takes the main bus's set. The test stops if the processor refuses the layout.
void setBuses (TandrelAudioProcessor& p, Buses buses)
{
    using Set = juce::AudioChannelSet;
    juce::AudioProcessor::BusesLayout layout;
    const auto main = buses == Buses::monoWithMonoSidechain ? Set::mono() : Set::stereo();
    const auto side = buses == Buses::stereo ? Set::disabled() : main;
    layout.inputBuses = { main, side };
    layout.outputBuses = { main };
    ASSERT_TRUE (p.setBusesLayout (layout));
}

// Compares the bit patterns rather than using ==, so two NaNs with the same bits match, while +0
// and -0 count as different. This is what bit-for-bit equivalence needs.
bool sameBits (float a, float b) { return std::memcmp (&a, &b, sizeof (float)) == 0; }
bool sameBits (double a, double b) { return std::memcmp (&a, &b, sizeof (double)) == 0; }

// Everything the block leaves behind that the next block or the display reads: `a` ran its own
// processBlock, the reference carried `r` on.
::testing::AssertionResult sameState (const TandrelAudioProcessor& a, const ReferenceState& r, int numSamples)
{
    const auto display = a.displayValues();
    const auto q = a.signalPathState();
    const auto& x = q.engine;
    const auto& y = r.engine;
    // Each entry pairs a name with its result, and the first one that differs is named in the
    // failure. The table matches if both pointers are equal, including both null, or if both point
    // to 2048 floats with the same bits. The processor's settled dynamic state is checked against
    // the reference's own dynState.
    const std::pair<const char*, bool> checks[] {
        { "gain", sameBits (x.gain, y.gain) },
        { "loopPhase", sameBits (x.loopPhase, y.loopPhase) },
        { "oneShotPhase", sameBits (x.oneShotPhase, y.oneShotPhase) },
        { "oneShotDone", x.oneShotDone == y.oneShotDone },
        { "mode", x.mode == y.mode },
        { "dynamicScale", sameBits (x.dynamicScale, y.dynamicScale) },
        { "smoothCoef", sameBits (x.smoothCoef, y.smoothCoef) },
        { "oneShotInc", sameBits (x.oneShotInc, y.oneShotInc) },
        { "table", x.table.load() == y.table.load() || (x.table.load() != nullptr && y.table.load() != nullptr
                                                        && std::memcmp (x.table.load(), y.table.load(), 2048 * sizeof (float)) == 0) },
        { "fastEnv", sameBits (q.dynamics.fastEnv, r.dynamics.fastEnv) },
        { "slowEnv", sameBits (q.dynamics.slowEnv, r.dynamics.slowEnv) },
        { "dynState", sameBits (a.settledDynState(), r.dynamics.dynState) },
        { "velocityScale", sameBits (q.velocityScale, r.velocityScale) },
        { "triggerEnv", sameBits (q.transientTrigger.triggerEnv, r.transientTrigger.triggerEnv) },
        { "triggerSlowEnv", sameBits (q.transientTrigger.triggerSlowEnv, r.transientTrigger.triggerSlowEnv) },
        { "triggerHoldOff", q.transientTrigger.triggerHoldOff == r.transientTrigger.triggerHoldOff },
        { "bandCoef", sameBits (q.bandSplit.bandCoef, r.bandSplit.bandCoef) },
        { "bandLowState", sameBits (q.bandSplit.bandLowState[0], r.bandSplit.bandLowState[0]) && sameBits (q.bandSplit.bandLowState[1], r.bandSplit.bandLowState[1]) },
        { "displayLowState", sameBits (q.displayLowState, r.displayLowState) },
        { "delayWritePos", q.lookahead.delayWritePos == r.lookahead.delayWritePos },
        { "latencySamples", q.latencySamples == r.latencySamples },
        { "publishedGain", sameBits (display.publishedGain.load(), r.publishedGain) },
        { "publishedPhase", sameBits (display.publishedPhase.load(), r.publishedPhase) },
        { "barQuarters", sameBits (display.barQuarters.load(), r.barQuarters) },
        { "sidechainActive", display.sidechainActive.load() == r.sidechainActive },
    };
    for (const auto& [name, same] : checks)
        if (! same)
            return ::testing::AssertionFailure() << name << " differs";

    // The reference keeps the whole block's gains; a block longer than the processor's gain
    // buffer went through it in pieces of its length, and it holds the last piece's.
    const int pieceLength = (int) q.gainBuffer.size();
    // Worked example: with a gain buffer of 128 and a block of 300, lastPiece = 299 / 128 * 128 =
    // 256. Samples 256 to 299 of the reference are then checked against entries 0 to 43 of the
    // processor's buffer. A block of 128 or fewer samples is checked from 0, and a block of 0
    // samples checks nothing.
    const int lastPiece = numSamples > pieceLength ? (numSamples - 1) / pieceLength * pieceLength : 0;
    for (int i = lastPiece; i < numSamples; ++i)
        if (! sameBits (q.gainBuffer[(size_t) (i - lastPiece)], r.gainBuffer[(size_t) i]))
            return ::testing::AssertionFailure() << "gain of sample " << i << " differs: "
                                                 << q.gainBuffer[(size_t) (i - lastPiece)] << " vs " << r.gainBuffer[(size_t) i];
    // Every bin from 0 to 127 of both the low and the high waveform must match.
    for (size_t i = 0; i < 128; ++i)
        if (! sameBits (display.waveLow[i].load(), r.waveLow[i]) || ! sameBits (display.waveHigh[i].load(), r.waveHigh[i]))
            return ::testing::AssertionFailure() << "display bin " << i << " differs";
    // The ring is compared over the processor's channel count and delay length. The reference's
    // ring must therefore have at least that many channels and samples.
    for (int c = 0; c < q.lookahead.lookaheadDelay.getNumChannels(); ++c)
        if (std::memcmp (q.lookahead.lookaheadDelay.getReadPointer (c), r.lookahead.lookaheadDelay.getReadPointer (c),
                         sizeof (float) * (size_t) q.lookahead.delayLength) != 0)
            return ::testing::AssertionFailure() << "lookahead ring differs";
    return ::testing::AssertionSuccess();
}

// One mt19937 per seed, so a seed replays the same session. Any change in the order or number of
// draws changes every block that follows for that seed.
struct RandomSession
{
    explicit RandomSession (unsigned seed) : rng (seed) {}

    // A new distribution is made on each call, so no distribution state is carried between draws.
    float uniform (float lo, float hi) { return std::uniform_real_distribution<float> (lo, hi) (rng); }
    int integer (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (rng); }
    bool chance (double p) { return std::bernoulli_distribution (p) (rng); }

    // Parameter changes as the host would make them, the same for both rigs.
    void changeParameters (Rig& a, Rig& b)
    {
        // Each change goes to both rigs, so they always hold the same parameters.
        const auto set = [&] (const char* id, float value)
        {
            a.set (id, value);
            b.set (id, value);
        };
        // Every value in the list is evaluated, and draws from the generator, before one is picked
        // at random. This happens left to right, as a braced list guarantees.
        const auto pick = [&] (std::initializer_list<float> values) { return *(values.begin() + integer (0, (int) values.size() - 1)); };

        // The choices mix end points and special values with uniform values in range. Mix and
        // swing can be exactly 0 or 1, and band can sit just below its top at 0.9995 and 0.998.
        // Lookahead can be 0, the smallest 0.1 or the 12 ms maximum.
        if (chance (0.3)) set ("mix", pick ({ 1.0f, 0.0f, uniform (0.0f, 1.0f) }));
        if (chance (0.3)) set ("depth", pick ({ 1.0f, uniform (0.0f, 1.0f) }));
        if (chance (0.3)) set ("smooth", pick ({ 0.0f, 0.2f, 1.0f, uniform (0.0f, 1.0f) }));
        if (chance (0.2)) set ("rate", (float) integer (0, 4));
        if (chance (0.2)) set ("ratemod", (float) integer (0, 2));
        if (chance (0.3)) set ("swing", pick ({ 0.0f, 1.0f, uniform (0.0f, 1.0f) }));
        if (chance (0.3)) set ("nudge", pick ({ 0.0f, -0.5f, 0.5f, uniform (-0.5f, 0.5f) }));
        // Curve draws all seven indices, and 6 selects the custom curve.
        if (chance (0.2)) set ("curve", (float) integer (0, 6));
        if (chance (0.3)) set ("band", pick ({ 1.0f, 0.9995f, 0.998f, 0.0f, uniform (0.0f, 1.0f) }));
        if (chance (0.3)) set ("dynamic", (float) integer (0, 1));
        if (chance (0.25)) set ("trigger", (float) integer (0, 2));
        if (chance (0.2)) set ("lookahead", pick ({ 0.0f, 12.0f, 0.1f, uniform (0.0f, 12.0f) }));

        // The same node list and the same step flag go to both rigs, so each curve is built from
        // one of three fixed shapes in either form.
        if (chance (0.1))
        {
            const bool step = chance (0.5);
            const char* shapes[] { "[[0, 0], [0.25, 1], [0.5, 0.3], [0.75, 1]]", "[[0, 1], [0.4, 0.1], [0.9, 0.8]]", "[[0, 0.5], [1, 0.5]]" };
            const auto* nodes = shapes[integer (0, 2)];
            a.makeCustomCurve (nodes, step);
            b.makeCustomCurve (nodes, step);
        }
        if (chance (0.15))
        {
            const bool capture = chance (0.6);
            a.p.setCaptureEnabled (capture);
            b.p.setCaptureEnabled (capture);
        }
    }

    // Only a's play head is edited; it is then copied whole to b, so both processors see the same
    // transport. Tempo and song position are sometimes left empty. The time signature can have a
    // zero numerator or denominator.
    void changeTransport (Rig& a, Rig& b)
    {
        auto& info = a.head.info;
        if (chance (0.1)) info.setIsPlaying (! info.getIsPlaying());
        if (chance (0.1)) info.setPpqPosition (chance (0.2) ? juce::Optional<double>() : juce::Optional<double> ((double) uniform (-8.0f, 64.0f)));
        if (chance (0.1)) info.setBpm (chance (0.2) ? juce::Optional<double>() : juce::Optional<double> ((double) uniform (0.5f, 200.0f)));
        if (chance (0.1)) info.setTimeSignature (juce::AudioPlayHead::TimeSignature { integer (0, 9), integer (0, 16) });
        // Toggling this switches between a play head that reports a position and one that does
        // not.
        if (chance (0.05)) a.head.hasPosition = ! a.head.hasPosition;
        b.head.info = info;
        b.head.hasPosition = a.head.hasPosition;
    }

    // Input: noise at a random level, with bursts and silent stretches; MIDI: a few events.
    void fillBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
    {
        const int n = buffer.getNumSamples();
        // The block is either silent, quiet (up to 0.05) or at any level up to 1. Each channel is
        // then silenced with a chance of 15 %.
        const float level = pick3 (0.0f, uniform (0.0f, 0.05f), uniform (0.0f, 1.0f));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            const float channelLevel = chance (0.15) ? 0.0f : level;
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, uniform (-channelLevel, channelLevel));
        }
        // A burst of alternating sign at half the sample rate, up to 200 samples long. It starts
        // anywhere in the block and is cut at the block's end.
        if (n > 0 && chance (0.5))
        {
            const int start = integer (0, n - 1);
            const int length = integer (1, 200);
            const float peak = uniform (0.0f, 1.0f);
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                for (int i = start; i < std::min (n, start + length); ++i)
                    buffer.setSample (c, i, (i & 1) ? peak : -peak);
        }

        midi.clear();
        const int events = integer (0, 4);
        for (int k = 0; k < events; ++k)
        {
            // Positions go up to 10 past the block's end, so some events fall outside it. Note-ons
            // cover every channel and include velocity 0.
            const int pos = integer (0, n + 10);
            switch (integer (0, 3))
            {
                case 0: midi.addEvent (juce::MidiMessage::noteOn (integer (1, 16), 60, (juce::uint8) integer (0, 127)), pos); break;
                case 1: midi.addEvent (juce::MidiMessage::noteOff (1, 60), pos); break;
                case 2: midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 100), pos); break;
                default: midi.addEvent (juce::MidiMessage::noteOn (1, 62, (juce::uint8) integer (1, 127)), pos); break;
            }
        }
    }

    // Exactly one integer is drawn here, after all three arguments have already been evaluated.
    float pick3 (float x, float y, float z)
    {
        const int k = integer (0, 2);
        return k == 0 ? x : (k == 1 ? y : z);
    }

    std::mt19937 rng;
};
} // namespace

// processBlock against the one-sample-at-a-time reference over 2,160 random blocks.
static void expectThePlainPathsBits()
{
    // Rate follows seed % 3 and layout follows (seed / 3) % 3. Over seeds 1 to 36, each of the
    // nine pairings therefore runs four times.
    const double rates[] { 44100.0, 48000.0, 96000.0 };
    const Buses layouts[] { Buses::stereo, Buses::stereoWithSidechain, Buses::monoWithMonoSidechain };

    int blocks = 0;
    for (unsigned seed = 1; seed <= 36; ++seed)
    {
        RandomSession session (seed);
        const double rate = rates[seed % 3];
        const auto buses = layouts[(seed / 3) % 3];
        // The prepared block size is the session's first draw, made before any block is run.
        const int prepared = (int) session.pick3 (32.0f, 128.0f, 512.0f);

        // Rig a runs its own processBlock. Rig b only provides the parameters and the play head
        // that the reference reads.
        Rig a (rate, prepared), b (rate, prepared);
        for (auto* r : { &a, &b })
        {
            setBuses (r->p, buses);
            r->prepare (rate, prepared);
        }
        // The reference starts from the state prepareToPlay leaves (the same in both rigs).
        auto reference = std::make_unique<ReferenceState> (a.p);

        for (int block = 0; block < 60; ++block, ++blocks)
        {
            session.changeParameters (a, b);
            session.changeTransport (a, b);
            // At 3 % of blocks both rigs are prepared again. The reference is then rebuilt from a,
            // so it carries on from what prepareToPlay leaves.
            if (session.chance (0.03))
            {
                for (auto* r : { &a, &b })
                    r->prepare (rate, prepared);
                // The reference has matched `a` so far: it goes on from what prepareToPlay makes of that.
                reference = std::make_unique<ReferenceState> (a.p);
            }

            // In 10 % of blocks the length is 0 to 3 samples, zero-length blocks included.
            // Otherwise it is 1 up to the prepared size, and sometimes up to twice that, which
            // exceeds the gain buffer.
            const int n = session.chance (0.1) ? session.integer (0, 3) : session.integer (1, session.chance (0.1) ? 2 * prepared : prepared);
            auto inA = a.makeBuffer (n);
            juce::MidiBuffer midi;
            session.fillBlock (inA, midi);
            // The input is copied after filling, so both paths get identical audio along with the
            // same MIDI buffer.
            auto inB = inA;

            a.process (inA, midi);
            referenceProcessBlock (b.p, *reference, inB, midi);
            // Moves b's play head on by this block's length at b's rate, so the next block's
            // transport follows on.
            b.head.blockDone (n, b.rate);

            // Output must match bit for bit on every channel, over the block's n samples.
            for (int c = 0; c < inA.getNumChannels(); ++c)
                ASSERT_EQ (std::memcmp (inA.getReadPointer (c), inB.getReadPointer (c), sizeof (float) * (size_t) n), 0)
                    << "seed " << seed << " block " << block << " channel " << c;
            ASSERT_TRUE (sameState (a.p, *reference, n)) << "seed " << seed << " block " << block;
        }
    }
    // Confirms that every block of every seed ran, 36 × 60 = 2160 in all.
    EXPECT_EQ (blocks, 36 * 60);
}

TEST (SignalPathEquivalence, MatchesThePlainPathBitForBit)
{
    expectThePlainPathsBits();
}

// The vector kernels come in several forms, the widest the processor runs being used: the others
// must give the same bits too.
TEST (SignalPathEquivalence, MatchesThePlainPathWithEveryKernelForm)
{
    enginetest::forEachNarrowerKernelForm ([] (const char* kernels) {
        // Tags any failure inside the run with the name of the kernel form in use.
        SCOPED_TRACE (kernels);
        expectThePlainPathsBits();
    });
}
