// What a host may do that JUCE's hosting never does by itself: process before activating, process
// after a layout change without activating again, send NaN parameter values, restore a state or
// change the program while active. The plug-in is driven through its VST3 interfaces under JUCE's
// hosted instance where JUCE's hosting would refuse the call.
#include "IntegrationSupport.h"
#include "../common/StateBlock.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace
{
namespace Vst = Steinberg::Vst;

constexpr int mixIndex = 0, lookaheadIndex = 11;

// The hosted plug-in's audio processor interface, under JUCE's instance.
Steinberg::FUnknownPtr<Vst::IAudioProcessor> audioProcessorOf (juce::AudioPluginInstance& plugin)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override
        {
            component = static_cast<Vst::IComponent*> (client.getIComponentPtr());
        }
        Vst::IComponent* component = nullptr;
    } visitor;
    plugin.getExtensions (visitor);
    return Steinberg::FUnknownPtr<Vst::IAudioProcessor> (visitor.component);
}

// Calls IAudioProcessor::process with 32-bit buffers: `main` the main bus's channels (processed in
// place, as hosts may), and a silent sidechain with as many channels as its arrangement has (0
// when the host's layout leaves it off).
Steinberg::tresult processDirectly (juce::AudioPluginInstance& plugin, Vst::IAudioProcessor& processor,
                                    juce::AudioBuffer<float>& main)
{
    const int n = main.getNumSamples();
    const int sidechainChannels = plugin.getBusesLayout().getNumChannels (true, 1);
    juce::AudioBuffer<float> side (juce::jmax (1, sidechainChannels), n);
    side.clear();

    std::vector<float*> mainChannels, sideChannels;
    for (int ch = 0; ch < main.getNumChannels(); ++ch)
        mainChannels.push_back (main.getWritePointer (ch));
    for (int ch = 0; ch < side.getNumChannels(); ++ch)
        sideChannels.push_back (side.getWritePointer (ch));

    Vst::AudioBusBuffers inputs[2] {}, outputs[1] {};
    inputs[0].numChannels = main.getNumChannels();
    inputs[0].channelBuffers32 = mainChannels.data();
    inputs[1].numChannels = sidechainChannels;
    inputs[1].channelBuffers32 = sideChannels.data();
    outputs[0] = inputs[0];

    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = n;
    data.numInputs = 2;
    data.inputs = inputs;
    data.numOutputs = 1;
    data.outputs = outputs;
    return processor.process (data);
}

// Runs `call` on a thread of its own and waits for it to return. A call that does not return
// within a minute (a loop that makes no progress) cannot be stopped: the test program ends.
void expectReturns (const std::function<void()>& call, const juce::String& what)
{
    auto done = std::async (std::launch::async, call);
    if (done.wait_for (std::chrono::seconds (60)) != std::future_status::ready)
    {
        ADD_FAILURE() << "waited a minute for " << what << " to return";
        std::fprintf (stderr, "%s never returned: ending the test program\n", what.toRawUTF8());
        std::fflush (nullptr);
        std::_Exit (1);
    }
    done.get();
}

bool setMainLayout (juce::AudioPluginInstance& plugin, const juce::AudioChannelSet& set)
{
    auto layout = plugin.getBusesLayout();
    layout.inputBuses.getReference (0) = set;
    layout.outputBuses.getReference (0) = set;
    return plugin.setBusesLayout (layout);
}

// A different value at every sample of a stream, never 0.
float ramp (int i) { return (float) (i % 4096) / 4096.0f + 0.125f; }
} // namespace

TEST (HostEdges, ABlockBeforeActivationReturnsAndLeavesTheAudio)
{
    struct Case
    {
        bool setupProcessing;
        int samples;
    };
    for (const auto c : { Case { false, 1 }, Case { false, 512 }, Case { true, 1 }, Case { true, 512 } })
    {
        const auto what = juce::String ("process() of ") + juce::String (c.samples) + " samples before activation"
                          + (c.setupProcessing ? " (after setupProcessing)" : "");
        auto plugin = itest::loadPlugin();
        auto processor = audioProcessorOf (*plugin);
        ASSERT_TRUE (processor != nullptr);

        if (c.setupProcessing)
        {
            Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, 512, 48000.0 };
            ASSERT_EQ (processor->setupProcessing (setup), Steinberg::kResultOk) << what;
        }

        juce::AudioBuffer<float> audio (2, c.samples);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.samples; ++i)
                audio.setSample (ch, i, ramp (i + ch * 1000));

        expectReturns ([&] { processDirectly (*plugin, *processor, audio); }, what);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.samples; ++i)
                ASSERT_EQ (audio.getSample (ch, i), ramp (i + ch * 1000)) << what << ": channel " << ch << ", sample " << i;

        // The instance still activates and plays as usual afterwards.
        plugin->prepareToPlay (48000.0, 512);
        juce::AudioBuffer<float> block (plugin->getTotalNumInputChannels(), 512);
        block.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (block, midi);
        plugin->releaseResources();
    }
}

// Prepared for mono with the 12 ms lookahead, then set to stereo without activating again: the
// first channel goes on through the delay, the second passes as it came.
TEST (HostEdges, ChannelsBeyondThePreparedLayoutPassUntouched)
{
    auto plugin = itest::loadPlugin (48000.0, 512);
    plugin->getParameters()[lookaheadIndex]->setValueNotifyingHost (1.0f); // 12 ms
    plugin->getParameters()[mixIndex]->setValueNotifyingHost (0.0f);       // only the delay acts
    ASSERT_TRUE (setMainLayout (*plugin, juce::AudioChannelSet::mono()));
    plugin->prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> block (plugin->getTotalNumInputChannels(), 512);
    block.clear();
    for (int i = 0; i < 512; ++i)
        block.setSample (0, i, ramp (i));
    juce::MidiBuffer midi;
    plugin->processBlock (block, midi);
    plugin->releaseResources();

    // JUCE's hosting keeps a new layout for the next activation; the plug-in is told now, as a host
    // that does not activate again tells it.
    ASSERT_TRUE (setMainLayout (*plugin, juce::AudioChannelSet::stereo()));
    auto processor = audioProcessorOf (*plugin);
    ASSERT_TRUE (processor != nullptr);
    Vst::SpeakerArrangement inputs[] { Vst::SpeakerArr::kStereo, Vst::SpeakerArr::kStereo }, outputs[] { Vst::SpeakerArr::kStereo };
    ASSERT_EQ (processor->setBusArrangements (inputs, 2, outputs, 1), Steinberg::kResultTrue);

    constexpr int latency = 576;
    for (int b = 1; b < 4; ++b)
    {
        juce::AudioBuffer<float> stereo (2, 512);
        for (int i = 0; i < 512; ++i)
        {
            stereo.setSample (0, i, ramp (b * 512 + i));
            stereo.setSample (1, i, -ramp (b * 512 + i));
        }
        expectReturns ([&] { processDirectly (*plugin, *processor, stereo); }, "a stereo block after a mono activation");

        for (int i = 0; i < 512; ++i)
        {
            const int t = b * 512 + i - latency;
            ASSERT_EQ (stereo.getSample (0, i), t < 0 ? 0.0f : ramp (t)) << "block " << b << ", sample " << i;
            ASSERT_EQ (stereo.getSample (1, i), -ramp (b * 512 + i)) << "block " << b << ", sample " << i;
        }
    }

    // Activated again, both channels are processed: the delay starts afresh on both.
    plugin->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> stereo (plugin->getTotalNumInputChannels(), 512);
    stereo.clear();
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            stereo.setSample (ch, i, ramp (i));
    plugin->processBlock (stereo, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (stereo.getSample (ch, i), i < latency ? 0.0f : ramp (i - latency)) << ch << " " << i;
    plugin->releaseResources();
}

// A host may send NaN for any parameter. Whatever each one holds, finite input gives finite output.
TEST (HostEdges, ANaNParameterValueKeepsTheOutputFinite)
{
    SKIP_WITHOUT_ENGINE();
    const auto nan = std::numeric_limits<float>::quiet_NaN();

    auto probe = itest::loadPlugin();
    const int count = probe->getParameters().size();
    ASSERT_GE (count, 12);

    // Each of the twelve alone (index), then all of them at once (-1). Band and dynamic mode are set
    // away from their defaults first, and the lookahead on, so that each stage the parameters reach
    // runs.
    for (int index = -1; index < 12; ++index)
    {
        const auto name = index < 0 ? juce::String ("all") : probe->getParameters()[index]->getName (32);
        auto plugin = itest::loadPlugin();
        auto& parameters = plugin->getParameters();
        parameters[8]->setValueNotifyingHost (0.5f);            // band
        parameters[9]->setValueNotifyingHost (1.0f);            // dynamic mode
        parameters[lookaheadIndex]->setValueNotifyingHost (0.25f); // 3 ms

        itest::PlayingTransport transport;
        plugin->setPlayHead (&transport);
        plugin->prepareToPlay (48000.0, 512);

        juce::Random random (7);
        juce::AudioBuffer<float> block (plugin->getTotalNumInputChannels(), 512);
        juce::MidiBuffer midi;
        for (int b = 0; b < 24; ++b)
        {
            if (b == 4)
                for (int i = 0; i < 12; ++i)
                    if (index < 0 || i == index)
                        parameters[i]->setValue (nan);

            block.clear();
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    block.setSample (ch, i, random.nextFloat() - 0.5f);
            transport.sample = b * 512;
            plugin->processBlock (block, midi);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    ASSERT_TRUE (std::isfinite (block.getSample (ch, i)))
                        << name << " NaN: block " << b << ", channel " << ch << ", sample " << i;
        }
        plugin->releaseResources();
        plugin->setPlayHead (nullptr);
    }
}

// Some hosts activate a plug-in before they restore its state: the latency a restore or a program
// change sets reaches the host on that call, before any block plays with it.
TEST (HostEdges, ARestoreOrProgramChangeTellsTheHostItsLatencyAtOnce)
{
    SKIP_WITHOUT_ENGINE();
    auto plugin = itest::loadPlugin (48000.0, 512);
    auto processor = audioProcessorOf (*plugin);
    ASSERT_TRUE (processor != nullptr);
    plugin->prepareToPlay (48000.0, 512);
    ASSERT_EQ (itest::hostLatencyBecomes (*plugin, 0), 0);

    // A restored lookahead of 12 ms: what the host reads right after the call, and what it has
    // been told once its messages have run, without a block.
    host::setComponentState (*plugin, wrapStateText (R"(<PARAMS><PARAM id="lookahead" value="12"/></PARAMS>)"));
    EXPECT_EQ (processor->getLatencySamples(), 576u) << "read right after the restore";
    EXPECT_EQ (itest::hostLatencyBecomes (*plugin, 576), 576) << "told after the restore";

    // The first block plays with it.
    plugin->getParameters()[mixIndex]->setValueNotifyingHost (0.0f);
    juce::AudioBuffer<float> block (plugin->getTotalNumInputChannels(), 1024);
    block.clear();
    for (int i = 0; i < 1024; ++i)
        block.setSample (0, i, ramp (i));
    juce::MidiBuffer midi;
    plugin->processBlock (block, midi);
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ (block.getSample (0, i), i < 576 ? 0.0f : ramp (i - 576)) << i;
    EXPECT_EQ (itest::hostLatencyBecomes (*plugin, 576), 576);

    // A program without lookahead: 0 at once.
    plugin->setCurrentProgram (1);
    EXPECT_EQ (processor->getLatencySamples(), 0u) << "read right after the program change";
    EXPECT_EQ (itest::hostLatencyBecomes (*plugin, 0), 0) << "told after the program change";

    // Restored while inactive (the last activation's rate stands), then activated at another rate.
    plugin->releaseResources();
    host::setComponentState (*plugin, wrapStateText (R"(<PARAMS><PARAM id="lookahead" value="12"/></PARAMS>)"));
    EXPECT_EQ (processor->getLatencySamples(), 576u);
    plugin->prepareToPlay (44100.0, 512);
    EXPECT_EQ (itest::hostLatencyBecomes (*plugin, 529), 529);
    plugin->releaseResources();
}
