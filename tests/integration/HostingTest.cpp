// State, programs and bypass through JUCE's VST3 hosting, the way a host drives the plug-in.
#include "IntegrationSupport.h"
#include "../common/StateBlock.h"

#include <cstring>

namespace
{
constexpr int mixIndex = 0, dynamicIndex = 9, lookaheadIndex = 11;

// Runs a mono constant through the plug-in for the given number of blocks of 512.
juce::AudioBuffer<float> renderConstant (juce::AudioPluginInstance& plugin, int blocks)
{
    auto layout = plugin.getBusesLayout();
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_TRUE (plugin.setBusesLayout (layout));

    itest::PlayingTransport transport;
    plugin.setPlayHead (&transport);
    plugin.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> out (1, blocks * 512), block (plugin.getTotalNumInputChannels(), 512);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        block.clear();
        juce::FloatVectorOperations::fill (block.getWritePointer (0), 0.5f, 512);
        transport.sample = b * 512;
        plugin.processBlock (block, midi);
        out.copyFrom (0, b * 512, block, 0, 0, 512);
    }

    plugin.releaseResources();
    plugin.setPlayHead (nullptr);
    return out;
}

// A plug-in far from its defaults: the Stutter gate, then some parameters moved.
std::unique_ptr<juce::AudioPluginInstance> nonDefaultPlugin()
{
    auto plugin = itest::loadPlugin();
    plugin->setCurrentProgram (7);
    plugin->getParameters()[mixIndex]->setValueNotifyingHost (0.3f);
    plugin->getParameters()[lookaheadIndex]->setValueNotifyingHost (3.4f / 12.0f);
    plugin->getParameters()[dynamicIndex]->setValueNotifyingHost (1.0f);
    return plugin;
}

juce::MemoryBlock wrap (const juce::String& text) { return wrapStateText (text); }
} // namespace

TEST (HostedState, AFreshInstanceRestoresParametersAndTheGate)
{
    auto source = nonDefaultPlugin();
    juce::MemoryBlock hostState;
    source->getStateInformation (hostState);

    const auto sourceState = host::componentState (*source);
    const auto document = juce::AudioProcessor::getXmlFromBinary (sourceState.getData(), (int) sourceState.getSize());
    ASSERT_NE (document, nullptr);
    EXPECT_TRUE (document->getStringAttribute ("customCurve").contains ("\"step\""));

    auto restored = itest::loadPlugin();
    restored->setStateInformation (hostState.getData(), (int) hostState.getSize());

    EXPECT_EQ (host::componentState (*restored), sourceState);

    // What the host sees of the twelve: Stutter's values with mix, lookahead and dynamic moved.
    // (The source's own host-side values are not compared: JUCE's hosting does not refresh them
    // after a program change.)
    const float expected[] { 0.3f, 1.0f, 0.1f, 0.25f, 0.0f, 0.0f, 0.5f, 1.0f, 1.0f, 1.0f, 0.0f, 3.4f / 12.0f };
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR (restored->getParameters()[i]->getValue(), expected[i], 1.0e-6f) << restored->getParameters()[i]->getName (32);

    // The restored gate plays as the original does.
    const auto a = renderConstant (*source, 40), b = renderConstant (*restored, 40);
    for (int i = 0; i < a.getNumSamples(); ++i)
        ASSERT_EQ (a.getSample (0, i), b.getSample (0, i)) << i;
}

// After a restore the host reads, for every parameter, the value the state holds, even where the
// plug-in already stood at that value: a boolean parameter keeps the value a host sent (0.33
// reads as off), and a state that also says off must still bring the host's 0.33 back to 0.
TEST (HostedState, TheHostReadsEveryRestoredValue)
{
    auto plugin = itest::loadPlugin();
    auto& parameters = plugin->getParameters();

    // Values of the saved state, exact in each parameter's steps (mix, depth, smooth, rate,
    // ratemod, swing, nudge, curve, band, dynamic, trigger, lookahead), then other values,
    // "dynamic" among them at 0.33: off as well, but not the state's 0.
    const float saved[] { 0.3f, 0.8f, 0.55f, 0.25f, 0.5f, 0.25f, 0.3f, 2.0f / 6.0f, 0.4f, 0.0f, 0.5f, 3.4f / 12.0f };
    const float other[] { 0.9f, 0.1f, 0.15f, 1.0f, 0.0f, 0.75f, 0.9f, 1.0f, 0.7f, 0.33f, 1.0f, 0.5f };

    for (int i = 0; i < 12; ++i)
        parameters[i]->setValue (saved[i]);
    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    for (int i = 0; i < 12; ++i)
        parameters[i]->setValue (other[i]);
    juce::MemoryBlock changed;
    plugin->getStateInformation (changed); // hands the values to the plug-in

    plugin->setStateInformation (state.getData(), (int) state.getSize());
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR (parameters[i]->getValue(), saved[i], 1.0e-6f) << parameters[i]->getName (32);
}

TEST (HostedState, BlocksThePlugInCannotReadChangeNothing)
{
    auto plugin = nonDefaultPlugin();
    const auto before = host::componentState (*plugin);

    // The processor's own bytes, then the client's trailer (stripped again before the processor
    // sees the block).
    const auto processorSize = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (before.getData()) + 4) + 9;
    ASSERT_LT (processorSize, before.getSize());
    const juce::MemoryBlock processorBytes (before.getData(), processorSize);
    const juce::MemoryBlock trailer (static_cast<const char*> (before.getData()) + processorSize, before.getSize() - processorSize);

    const char* plainXml = R"(<PARAMS><PARAM id="mix" value="1"/></PARAMS>)";
    std::vector<std::pair<juce::String, juce::MemoryBlock>> blocks {
        { "empty", {} },
        { "five bytes", juce::MemoryBlock (before.getData(), 5) },
        { "plain XML", juce::MemoryBlock (plainXml, std::strlen (plainXml)) },
        { "whole state cut short", juce::MemoryBlock (before.getData(), before.getSize() - 20) },
    };
    for (const size_t keep : { (size_t) 9, (size_t) 60, processorSize / 2, processorSize - 2, processorSize - 1 })
    {
        auto cut = juce::MemoryBlock (processorBytes.getData(), keep);
        cut.append (trailer.getData(), trailer.getSize());
        blocks.push_back ({ "first " + juce::String ((int) keep) + " bytes with the trailer", cut });
    }

    for (const auto& [name, block] : blocks)
    {
        host::setComponentState (*plugin, block);
        EXPECT_EQ (host::componentState (*plugin), before) << name;
        EXPECT_NEAR (plugin->getParameters()[mixIndex]->getValue(), 0.3f, 1.0e-6f) << name;
    }
}

TEST (HostedState, ADocumentNamingSomeParametersLeavesTheOthers)
{
    auto plugin = nonDefaultPlugin();

    host::setComponentState (*plugin, wrap (R"(<PARAMS><PARAM id="depth" value="0.25"/></PARAMS>)"));

    EXPECT_NEAR (plugin->getParameters()[1]->getValue(), 0.25f, 1.0e-6f);
    EXPECT_NEAR (plugin->getParameters()[mixIndex]->getValue(), 0.3f, 1.0e-6f);
    EXPECT_NEAR (plugin->getParameters()[lookaheadIndex]->getValue(), 3.4f / 12.0f, 1.0e-6f);
    EXPECT_EQ (plugin->getParameters()[7]->getValue(), 1.0f); // "Custom", from the gate preset
    EXPECT_EQ (plugin->getCurrentProgram(), 7) << "the program is not part of the state";

    // The document carried no curve: the next save has none.
    const auto after = host::componentState (*plugin);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (after.getData(), (int) after.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_FALSE (xml->hasAttribute ("customCurve"));
}

TEST (HostedState, ForeignRootsAndUnusableCurvesThroughTheBoundary)
{
    struct Case { const char* name; const char* document; const char* root; };
    const Case cases[] {
        { "foreign root", R"(<OTHER><PARAM id="rate" value="4"/></OTHER>)", "OTHER" },
        { "curve with one node", R"(<PARAMS customCurve="{&quot;nodes&quot;: [[0.5, 0.5]]}"><PARAM id="rate" value="4"/></PARAMS>)",
          "PARAMS" },
        { "curve that is not JSON", R"(<PARAMS customCurve="not json"><PARAM id="rate" value="4"/></PARAMS>)", "PARAMS" },
    };

    for (const auto& c : cases)
    {
        auto plugin = nonDefaultPlugin(); // plays the Stutter gate at "Custom"
        const auto before = renderConstant (*plugin, 40);

        host::setComponentState (*plugin, wrap (c.document));

        EXPECT_EQ (plugin->getParameters()[3]->getValue(), 1.0f) << c.name << ": rate restored";
        const auto state = host::componentState (*plugin);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        ASSERT_NE (xml, nullptr) << c.name;
        EXPECT_EQ (xml->getTagName(), c.root) << c.name;
        EXPECT_FALSE (xml->hasAttribute ("customCurve")) << c.name << ": no curve was installed";

        // The gate stays the custom curve ("rate" does not change a step curve's timing).
        const auto after = renderConstant (*plugin, 40);
        for (int i = 0; i < before.getNumSamples(); ++i)
            ASSERT_EQ (after.getSample (0, i), before.getSample (0, i)) << c.name << ", sample " << i;
    }
}

// Text a restored state brings beside what the plug-in takes from it is not saved again, by this
// instance or by a second one that loads its save: each row saves as the plug-in's own state of
// the values and curve it took does.
TEST (HostedState, JunkInARestoredStateIsNotSavedAgain)
{
    const auto megabyte = juce::String::repeatedString ("junk ", 200000);
    const auto withCurve = [] (const juce::String& curve)
    {
        juce::XmlElement xml ("PARAMS");
        xml.setAttribute ("customCurve", curve);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    };
    struct Row { juce::String name; juce::MemoryBlock junk; juce::MemoryBlock clean; };
    const std::vector<Row> rows {
        { "a value with a megabyte after it", wrap (R"(<PARAMS><PARAM id="mix" value="1 )" + megabyte + R"("/></PARAMS>)"),
          wrap (R"(<PARAMS><PARAM id="mix" value="1"/></PARAMS>)") },
        { "mix=0.25JUNK", wrap (R"(<PARAMS><PARAM id="mix" value="0.25JUNK"/></PARAMS>)"),
          wrap (R"(<PARAMS><PARAM id="mix" value="0.25"/></PARAMS>)") },
        { "a curve of a megabyte that is not JSON", withCurve (megabyte), wrap ("<PARAMS/>") },
        { "node arrays with extra elements and foreign keys",
          withCurve (R"({"nodes": [[0, 0.25, ")" + megabyte + R"("], [1, 0.75, 9]], "interp": "step", "x": 1})"),
          withCurve (R"({"nodes": [[0, 0.25], [1, 0.75]], "interp": "step"})") },
    };

    for (const auto& row : rows)
    {
        auto clean = itest::loadPlugin();
        host::setComponentState (*clean, row.clean);
        const auto expected = host::componentState (*clean);

        auto restored = itest::loadPlugin();
        host::setComponentState (*restored, row.junk);
        const auto saved = host::componentState (*restored);
        EXPECT_EQ (saved.getSize(), expected.getSize()) << row.name;
        EXPECT_EQ (saved, expected) << row.name;

        auto second = itest::loadPlugin();
        host::setComponentState (*second, saved);
        EXPECT_EQ (host::componentState (*second), expected) << row.name << ", saved by a second instance";
    }
}

TEST (HostedPrograms, TheProgramListReachesTheHost)
{
    auto plugin = itest::loadPlugin();
    ASSERT_EQ (plugin->getNumPrograms(), 8);
    EXPECT_EQ (plugin->getProgramName (0), "Classic Pump");
    EXPECT_EQ (plugin->getProgramName (7), "Stutter");
    EXPECT_EQ (plugin->getCurrentProgram(), 0);

    plugin->setCurrentProgram (5);
    EXPECT_EQ (plugin->getCurrentProgram(), 5);

    const auto state = host::componentState (*plugin);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getChildByAttribute ("id", "curve")->getDoubleAttribute ("value"), 6.0);
    EXPECT_EQ (xml->getChildByAttribute ("id", "rate")->getDoubleAttribute ("value"), 1.0);
    EXPECT_EQ (juce::JSON::parse (xml->getStringAttribute ("customCurve"))["interp"].toString(), "step");
}

TEST (HostedBypass, KeepsTheAudioAlignedWithTheReportedLatency)
{
    auto plugin = itest::loadPlugin (44100.0, 512);
    plugin->getParameters()[lookaheadIndex]->setValueNotifyingHost (1.0f); // 12 ms
    plugin->getParameters()[mixIndex]->setValueNotifyingHost (0.0f);       // only the delay acts

    auto layout = plugin->getBusesLayout();
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    ASSERT_TRUE (plugin->setBusesLayout (layout));
    plugin->prepareToPlay (44100.0, 512);

    constexpr int blocks = 8, switchBlock = 4;
    const auto input = [] (int i) { return (float) (i % 4096) / 4096.0f + 0.125f; };
    juce::AudioBuffer<float> out (1, blocks * 512), block (plugin->getTotalNumInputChannels(), 512);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        block.clear();
        for (int i = 0; i < 512; ++i)
            block.setSample (0, i, input (b * 512 + i));
        if (b < switchBlock)
            plugin->processBlock (block, midi);
        else
            plugin->processBlockBypassed (block, midi);
        out.copyFrom (0, b * 512, block, 0, 0, 512);
    }

    const auto latency = host::settledLatency (*plugin);
    if (latency == 0)
        GTEST_SKIP() << "the gain engine is not in this build: no lookahead latency is reported";
    EXPECT_EQ (latency, 529);

    // Processing and bypassed alike, the output is the input delayed by the reported latency
    // (bypassed, once the delay has refilled after the switch).
    for (int i = latency; i < switchBlock * 512; ++i)
        ASSERT_EQ (out.getSample (0, i), input (i - latency)) << "processing, sample " << i;
    for (int i = switchBlock * 512 + latency; i < blocks * 512; ++i)
        ASSERT_EQ (out.getSample (0, i), input (i - latency)) << "bypassed, sample " << i;
}
