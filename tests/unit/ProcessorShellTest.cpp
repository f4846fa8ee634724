/*
 * Checks the processor shell through its public JUCE interface: which bus layouts it accepts, the
 * identity and buses of a new instance, that it prepares again after a release, its twelve
 * parameters and their value rules, and the node lists of its built-in shapes. Each test builds
 * its own processor, so no state carries from one test to the next. Table-driven cases carry a
 * name that is streamed into each failed expectation, so a failure reports which case broke.
 */
#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
using Set = juce::AudioChannelSet;

// One row of the layout table: the input buses (main first, then an optional sidechain), the
// output buses, and the result isBusesLayoutSupported should give.
struct LayoutCase
{
    const char* name;
    juce::Array<Set> inputs;
    juce::Array<Set> outputs;
    bool accepted;
};

// Left plus centre has as many channels as stereo but is not equal to Set::stereo(), so the cases
// using it tell a check of the set itself from a check of the channel count alone.
Set twoChannelsNotStereo()
{
    Set s;
    s.addChannel (Set::left);
    s.addChannel (Set::centre);
    return s;
}
} // namespace

// Accepted rows have a main input equal to the main output, either mono or stereo, and a sidechain
// that is absent, disabled, mono or stereo; a missing or disabled main, surround, a three-channel
// sidechain or a non-stereo pair is refused.
TEST (ProcessorShell, AcceptsOnlyMatchingMonoOrStereoMainsWithSmallSidechain)
{
    const auto mono = Set::mono(), stereo = Set::stereo(), off = Set::disabled();

    const std::vector<LayoutCase> cases {
        { "mono", { mono }, { mono }, true },
        { "stereo", { stereo }, { stereo }, true },
        { "mono, sidechain off", { mono, off }, { mono }, true },
        { "mono, mono sidechain", { mono, mono }, { mono }, true },
        { "stereo, stereo sidechain", { stereo, stereo }, { stereo }, true },
        { "stereo, mono sidechain", { stereo, mono }, { stereo }, true },
        { "mono in, stereo out", { mono }, { stereo }, false },
        { "stereo in, mono out", { stereo }, { mono }, false },
        { "no main input", {}, { stereo }, false },
        { "main output disabled", { off }, { off }, false },
        { "surround mains", { Set::create5point1() }, { Set::create5point1() }, false },
        { "three-channel sidechain", { stereo, Set::createLCR() }, { stereo }, false },
        { "two-channel non-stereo mains", { twoChannelsNotStereo() }, { twoChannelsNotStereo() }, false },
        { "two-channel non-stereo sidechain", { stereo, twoChannelsNotStereo() }, { stereo }, false },
    };

    // One processor answers every case, as each call passes the layout under test as an argument.
    TandrelAudioProcessor processor;
    for (const auto& c : cases)
    {
        // Only the bus arrays are filled; each case's arrays replace the empty defaults.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses = c.inputs;
        layout.outputBuses = c.outputs;
        EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.accepted) << c.name;
    }
}

TEST (ProcessorShell, NewProcessorIdentityAndBuses)
{
    TandrelAudioProcessor p;
    EXPECT_EQ (p.getName(), "tandrel");
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_TRUE (p.hasEditor());
    EXPECT_FALSE (p.supportsDoublePrecisionProcessing());
    EXPECT_EQ (p.getBypassParameter(), nullptr);
    EXPECT_EQ (p.getLatencySamples(), 0);

    // ASSERT rather than EXPECT because the getBus calls below dereference the result, which would
    // be null for a missing bus.
    ASSERT_EQ (p.getBusCount (true), 2);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (true, 1)->getName(), "Sidechain");
    EXPECT_TRUE (p.getBus (true, 0)->isEnabled());
    // The sidechain bus exists but starts disabled, while its default layout is stereo.
    EXPECT_FALSE (p.getBus (true, 1)->isEnabled());
    EXPECT_EQ (p.getBus (true, 1)->getDefaultLayout(), Set::stereo());

    // A new processor plays the first built-in shape table; six built-in shapes match the six
    // named curve choices before Custom.
    EXPECT_EQ (p.playingTable(), p.curveLibrary().shapeTables[0].data());
    EXPECT_EQ (p.signalPathState().engine.mask, 2047);
    EXPECT_EQ (p.signalPathState().numBuiltInShapes, 6);
}

// The second prepare must replace the sample rate of the first, also after a release in between.
TEST (ProcessorShell, PreparesAgainAfterRelease)
{
    TandrelAudioProcessor p;
    p.prepareToPlay (48000.0, 256);
    p.releaseResources();
    p.prepareToPlay (44100.0, 512);
    EXPECT_EQ (p.signalPathState().engine.sampleRate, 44100.0);
}

namespace
{
// Expected description of one parameter: plainDefault is what the raw value reads,
// normalisedDefault what getDefaultValue returns in 0..1; choices stays empty for parameters that
// are not choice parameters.
struct ParamCase
{
    const char* id;
    const char* name;
    float min, max, plainDefault, normalisedDefault;
    juce::StringArray choices;
};
} // namespace

TEST (ParameterLayout, TwelveParametersInOrderWithDefaults)
{
    // For example rate runs 0..4 with plain default 2, which normalises to (2 - 0) / 4 = 0.5;
    // nudge runs -0.5..0.5 with default 0, also at normalised 0.5.
    const std::vector<ParamCase> expected {
        { "mix", "Mix", 0, 1, 1, 1, {} },
        { "depth", "Depth", 0, 1, 1, 1, {} },
        { "smooth", "Smooth", 0, 1, 0.2f, 0.2f, {} },
        { "rate", "Rate", 0, 4, 2, 0.5f, { "1/16", "1/8", "1/4", "1/2", "1/1" } },
        { "ratemod", "Rate Mod", 0, 2, 0, 0, { "Straight", "Triplet", "Dotted" } },
        { "swing", "Swing", 0, 1, 0, 0, {} },
        { "nudge", "Nudge", -0.5f, 0.5f, 0, 0.5f, {} },
        { "curve", "Curve", 0, 6, 0, 0, { "Classic", "Long", "Drop", "Notch", "Mountain", "Valley", "Custom" } },
        { "band", "Band", 0, 1, 1, 1, {} },
        { "dynamic", "Dynamic Mode", 0, 1, 0, 0, {} },
        { "trigger", "Trigger", 0, 2, 0, 0, { "SYNC", "MIDI", "AUDIO" } },
        { "lookahead", "Lookahead", 0, 12, 0, 0, {} },
    };

    TandrelAudioProcessor p;
    const auto& params = p.getParameters();
    // ASSERT stops the test on a count mismatch, since the loop indexes params by position in
    // expected.
    ASSERT_EQ (params.size(), (int) expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& e = expected[i];
        // getParameters returns the base class; the ID, range and default live on
        // RangedAudioParameter.
        auto* param = dynamic_cast<juce::RangedAudioParameter*> (params[(int) i]);
        ASSERT_NE (param, nullptr);
        EXPECT_EQ (param->getParameterID(), e.id);
        EXPECT_EQ (param->getName (100), e.name);
        EXPECT_EQ (param->getVersionHint(), 1);
        EXPECT_EQ (param->getLabel(), "");
        EXPECT_TRUE (param->isAutomatable());
        EXPECT_FALSE (param->isMetaParameter());
        EXPECT_FLOAT_EQ (param->getNormalisableRange().start, e.min) << e.id;
        EXPECT_FLOAT_EQ (param->getNormalisableRange().end, e.max) << e.id;
        EXPECT_FLOAT_EQ (param->getNormalisableRange().skew, 1.0f) << e.id;
        EXPECT_FLOAT_EQ (param->getDefaultValue(), e.normalisedDefault) << e.id;
        // The raw value is fetched by ID, so this also checks that each ID belongs to the
        // parameter at that position.
        EXPECT_FLOAT_EQ (p.apvts.getRawParameterValue (e.id)->load(), e.plainDefault) << e.id;
        if (! e.choices.isEmpty())
        {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*> (param);
            ASSERT_NE (choice, nullptr) << e.id;
            EXPECT_EQ (choice->choices, e.choices) << e.id;
        }
    }

    // dynamic is the one row expected to be a bool parameter, and the state tree's root type is
    // PARAMS.
    EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (p.apvts.getParameter ("dynamic")), nullptr);
    EXPECT_EQ (p.apvts.state.getType().toString(), "PARAMS");
}

TEST (ParameterLayout, RawValuesFollowTheValueRules)
{
    TandrelAudioProcessor p;
    const auto raw = [&p] (const char* id) { return p.apvts.getRawParameterValue (id)->load(); };

    auto* lookahead = p.apvts.getParameter ("lookahead");
    // 5.04 ms reads back as 5.0, so the lookahead range snaps to a step interval rather than
    // keeping any value.
    lookahead->setValueNotifyingHost (lookahead->convertTo0to1 (5.04f));
    EXPECT_NEAR (raw ("lookahead"), 5.0f, 1.0e-5f);

    auto* nudge = p.apvts.getParameter ("nudge");
    // Normalised 0 and 1 land exactly on the range ends -0.5 and 0.5.
    nudge->setValueNotifyingHost (0.0f);
    EXPECT_FLOAT_EQ (raw ("nudge"), -0.5f);
    nudge->setValueNotifyingHost (1.0f);
    EXPECT_FLOAT_EQ (raw ("nudge"), 0.5f);

    // Normalised 1 on the seven-choice curve gives index 6, the last choice, Custom.
    p.apvts.getParameter ("curve")->setValueNotifyingHost (1.0f);
    EXPECT_FLOAT_EQ (raw ("curve"), 6.0f);
}

// An index below range gives the four nodes of the first shape, and 6 and 99 give the same
// five-node list, so indexes are clamped rather than rejected.
TEST (BuiltInShapes, ShapeNodesClampIndexAndWidenFloats)
{
    TandrelAudioProcessor p;
    EXPECT_EQ (p.getShapeNodes (-3).size(), 4);
    EXPECT_EQ (p.getShapeNodes (6).size(), 5);
    EXPECT_EQ (p.getShapeNodes (99).size(), 5);

    // Mountain is index 4; its nodes are [x, y] pairs, and y compares equal only to (double) 0.2f,
    // not to 0.2, so the float is checked to widen without rounding.
    const auto mountain = p.getShapeNodes (4);
    ASSERT_EQ (mountain.size(), 3);
    EXPECT_EQ ((double) mountain[0][0], 0.0);
    EXPECT_EQ ((double) mountain[0][1], (double) 0.2f);
    EXPECT_EQ ((double) mountain[1][0], 0.5);
    EXPECT_EQ ((double) mountain[1][1], 1.0);
    EXPECT_EQ ((double) mountain[2][1], (double) 0.2f);
}
