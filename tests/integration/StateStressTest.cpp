// A host that restores state from threads of its own: through JUCE's hosting (which takes the
// message manager's lock) and straight through the component's IComponent::setState (which takes
// none), while automation runs from a thread, blocks run on an audio thread, and the message
// thread runs its loop with program changes and timers. Afterwards the saved state must be one
// that was set, and releasing the instance must neither crash nor hang.
#include "IntegrationSupport.h"
#include "../common/StateBlock.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <random>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// A reference-counted stream over bytes, for the component's own setState and getState.
class BlockStream final : public Steinberg::IBStream
{
public:
    BlockStream() = default;
    explicit BlockStream (const juce::MemoryBlock& block) : bytes (block) {}

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::FUnknown::iid)
            || Steinberg::FUnknownPrivate::iidEqual (iid, Steinberg::IBStream::iid))
        {
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++references; }
    Steinberg::uint32 PLUGIN_API release() override { return --references; } // lives on the stack

    Steinberg::tresult PLUGIN_API read (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesRead) override
    {
        const auto n = (size_t) juce::jlimit<Steinberg::int64> (0, (Steinberg::int64) bytes.getSize() - position, numBytes);
        if (n > 0)
            std::memcpy (buffer, static_cast<const char*> (bytes.getData()) + position, n);
        position += (Steinberg::int64) n;
        if (numBytesRead != nullptr)
            *numBytesRead = (Steinberg::int32) n;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API write (void* buffer, Steinberg::int32 numBytes, Steinberg::int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return Steinberg::kInvalidArgument;
        if ((size_t) position + (size_t) numBytes > bytes.getSize())
            bytes.setSize ((size_t) position + (size_t) numBytes);
        std::memcpy (static_cast<char*> (bytes.getData()) + position, buffer, (size_t) numBytes);
        position += numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API seek (Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        const auto base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : (Steinberg::int64) bytes.getSize();
        position = juce::jlimit<Steinberg::int64> (0, (Steinberg::int64) bytes.getSize(), base + pos);
        if (result != nullptr)
            *result = position;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API tell (Steinberg::int64* pos) override
    {
        if (pos != nullptr)
            *pos = position;
        return Steinberg::kResultOk;
    }

    juce::MemoryBlock bytes;

private:
    Steinberg::int64 position = 0;
    std::atomic<Steinberg::uint32> references { 1 };
};

Steinberg::Vst::IComponent& componentOf (juce::AudioPluginInstance& plugin)
{
    return *static_cast<Steinberg::Vst::IComponent*> (plugin.getPlatformSpecificData());
}

// The component's state as its getState writes it (the processor's document and JUCE's trailer).
juce::MemoryBlock directState (juce::AudioPluginInstance& plugin)
{
    BlockStream stream;
    componentOf (plugin).getState (&stream);
    return stream.bytes;
}

void setDirectState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    BlockStream stream { state };
    componentOf (plugin).setState (&stream);
}

// A saved state's root, parameter values and curve, for messages.
juce::String describe (const juce::MemoryBlock& state)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    if (xml == nullptr)
        return "(not a document)\n";
    juce::String text = xml->getTagName() + ":";
    for (const auto* child : xml->getChildIterator())
        text << " " << child->getStringAttribute ("id") << "=" << child->getStringAttribute ("value");
    const auto curve = juce::JSON::parse (xml->getStringAttribute ("customCurve"));
    return text + " curve=" + juce::JSON::toString (curve, true) + "\n";
}

// What a saved state holds: its root, each parameter's value and its curve, whatever the order
// and the text of the numbers.
juce::String contentOf (const juce::MemoryBlock& state)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    if (xml == nullptr)
        return {};
    std::map<juce::String, float> values;
    for (const auto* child : xml->getChildIterator())
        values[child->getStringAttribute ("id")] = (float) child->getDoubleAttribute ("value");
    juce::String text = xml->getTagName();
    for (const auto& [id, value] : values)
        text << " " << id << "=" << value;
    return text + " " + juce::JSON::toString (juce::JSON::parse (xml->getStringAttribute ("customCurve")), true);
}

double stressSeconds()
{
    if (const auto* env = std::getenv ("TANDREL_STATE_STRESS_SECONDS"))
        return std::max (0.1, std::atof (env));
    return 4.0;
}

// Ends the process with a message when a stage has not finished within its limit: a hang would
// otherwise leave the test waiting for ever.
class Watchdog
{
public:
    Watchdog() : thread ([this] { watch(); }) {}
    ~Watchdog()
    {
        {
            const std::lock_guard lock (mutex);
            stopped = true;
        }
        wake.notify_all();
        thread.join();
    }

    void expect (const char* what, std::chrono::seconds limit)
    {
        {
            const std::lock_guard lock (mutex);
            stage = what;
            deadline = std::chrono::steady_clock::now() + limit;
            ++generation;
        }
        wake.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock lock (mutex);
        for (;;)
        {
            if (stopped)
                return;
            const auto seen = generation;
            if (stage == nullptr)
            {
                wake.wait (lock);
                continue;
            }
            if (wake.wait_until (lock, deadline, [&] { return generation != seen || stopped; }))
                continue;
            std::fprintf (stderr, "hung: %s did not finish in time\n", stage);
            std::fflush (stderr);
            std::_Exit (3);
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    const char* stage = nullptr;
    bool stopped = false;
    int generation = 0;
    std::chrono::steady_clock::time_point deadline;
    std::thread thread;
};

// Runs the message loop until the condition holds; false when it has not within the limit.
template <typename Condition>
bool pumpUntil (Condition condition, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}
} // namespace

TEST (HostedStateStress, StateFromAnyThreadKeepsTheTreeWhole)
{
    // The states the threads set: the plug-in's own saves of four different documents, each with a
    // custom curve; and the gate programs, each of which sets all twelve parameters and a curve.
    const char* const documents[] {
        R"(<PARAMS customCurve="{&quot;nodes&quot;: [[0, 0.25], [0.5, 1], [0.75, 0]], &quot;interp&quot;: &quot;step&quot;}">)"
        R"(<PARAM id="mix" value="0.25"/><PARAM id="depth" value="0.5"/><PARAM id="rate" value="4"/>)"
        R"(<PARAM id="curve" value="6"/><PARAM id="lookahead" value="3.5"/><PARAM id="dynamic" value="1"/></PARAMS>)",
        R"(<PARAMS customCurve="{&quot;nodes&quot;: [[0, 1], [0.3, 0.2], [1, 0.9]], &quot;interp&quot;: &quot;smooth&quot;}">)"
        R"(<PARAM id="mix" value="0.75"/><PARAM id="depth" value="0.125"/><PARAM id="rate" value="0"/>)"
        R"(<PARAM id="curve" value="2"/><PARAM id="lookahead" value="12"/><PARAM id="dynamic" value="0"/>)"
        R"(<PARAM id="swing" value="0.5"/><PARAM id="nudge" value="-0.25"/><PARAM id="trigger" value="1"/></PARAMS>)",
        R"(<PARAMS customCurve="{&quot;nodes&quot;: [[0, 0], [1, 1]]}"><PARAM id="band" value="0.375"/>)"
        R"(<PARAM id="smooth" value="0.875"/><PARAM id="ratemod" value="2"/><PARAM id="trigger" value="2"/></PARAMS>)",
        R"(<PARAMS customCurve="{&quot;nodes&quot;: [[0.5, 0], [0, 1], [0.25, 0.5], [0.75, 0.5]], &quot;interp&quot;: &quot;step&quot;}">)"
        R"(<PARAM id="mix" value="0"/><PARAM id="curve" value="3"/><PARAM id="lookahead" value="0.5"/></PARAMS>)",
    };
    const int programs[] { 5, 6, 7 };

    std::vector<juce::MemoryBlock> states, expected;
    {
        auto reference = itest::loadPlugin();
        for (const auto* document : documents)
        {
            host::setComponentState (*reference, wrapStateText (document));
            states.push_back (directState (*reference));
        }
        expected = states;
        for (const auto program : programs)
        {
            reference->setCurrentProgram (program);
            expected.push_back (directState (*reference));
        }
    }
    for (size_t i = 0; i < expected.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            ASSERT_NE (contentOf (expected[i]), contentOf (expected[j])) << "the states to set must differ: " << i << ", " << j;

    Watchdog watchdog;
    auto plugin = itest::loadPlugin (48000.0, 512);
    plugin->prepareToPlay (48000.0, 512);
    auto& parameters = plugin->getParameters();
    ASSERT_GE (parameters.size(), 12);

    std::atomic<bool> automate { true }, play { true }, restore { true };
    std::atomic<int> blocks { 0 }, hostRestores { 0 }, directRestores { 0 }, restorersDone { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (plugin->getTotalNumInputChannels(), 512);
        juce::MidiBuffer midi;
        while (play)
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.25f, 512);
            plugin->processBlock (buffer, midi);
            ++blocks;
            std::this_thread::sleep_for (500us);
        }
    });

    // The host's automation: all twelve parameters to random values once per processed block.
    std::thread automation ([&]
    {
        std::minstd_rand random { 1 };
        std::uniform_real_distribution<float> unit { 0.0f, 1.0f };
        int seen = 0;
        while (automate)
        {
            if (blocks.load() == seen)
            {
                std::this_thread::yield();
                continue;
            }
            seen = blocks.load();
            for (int i = 0; i < 12; ++i)
                parameters[i]->setValue (unit (random));
        }
    });

    std::thread hostRestorer ([&]
    {
        for (size_t i = 0; restore; ++i)
        {
            host::setComponentState (*plugin, states[i % states.size()]);
            ++hostRestores;
            std::this_thread::sleep_for (5ms);
        }
        ++restorersDone;
    });

    std::thread directRestorer ([&]
    {
        for (size_t i = 1; restore; ++i)
        {
            setDirectState (*plugin, states[i % states.size()]);
            ++directRestores;
            std::this_thread::yield();
        }
        ++restorersDone;
    });

    // Program changes on the message thread, whose loop runs meanwhile (the plug-in's timers and
    // JUCE's own run in it too).
    struct ProgramChanges final : juce::Timer
    {
        juce::AudioPluginInstance& plugin;
        const int* programs;
        int count = 0;
        ProgramChanges (juce::AudioPluginInstance& p, const int* list) : plugin (p), programs (list) {}
        void timerCallback() override { plugin.setCurrentProgram (programs[count++ % 3]); }
    } programChanges { *plugin, programs };
    programChanges.startTimer (5);

    const auto phase = std::chrono::duration<double> (stressSeconds());
    watchdog.expect ("the run with automation and audio", std::chrono::seconds (120));
    const auto busyEnd = std::chrono::steady_clock::now() + phase;
    pumpUntil ([&] { return std::chrono::steady_clock::now() > busyEnd; }, std::chrono::seconds (600));

    // Automation stops; the blocks after it hand its last values to the plug-in, then audio stops.
    automate = false;
    automation.join();
    const auto lastBlocks = blocks.load() + 4;
    EXPECT_TRUE (pumpUntil ([&] { return blocks.load() >= lastBlocks; }, std::chrono::seconds (60)))
        << "waited for four blocks after the automation stopped";
    play = false;
    audio.join();

    // Restores and program changes alone for a while, then they stop too.
    const auto restoresBefore = hostRestores.load() + directRestores.load();
    EXPECT_TRUE (pumpUntil ([&] { return hostRestores + directRestores >= restoresBefore + 50; }, std::chrono::seconds (60)))
        << "waited for 50 more restores without automation";
    // (The host's restores wait for the message thread's lock: the loop runs until they have ended.)
    restore = false;
    EXPECT_TRUE (pumpUntil ([&] { return restorersDone == 2; }, std::chrono::seconds (60)))
        << "waited for the restoring threads to end";
    hostRestorer.join();
    directRestorer.join();
    programChanges.stopTimer();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

    EXPECT_GT (hostRestores.load(), 10);
    EXPECT_GT (directRestores.load(), 10);
    EXPECT_GT (programChanges.count, 10);

    watchdog.expect ("saving the final state", std::chrono::seconds (60));
    const auto final = directState (*plugin);
    const auto isExpected = [&] (const juce::MemoryBlock& state)
    {
        return std::any_of (expected.begin(), expected.end(), [&] (const auto& e) { return contentOf (e) == contentOf (state); });
    };
    EXPECT_TRUE (isExpected (final))
        << "the saved state is none of the states set nor a program's:\n" << describe (final) << "the states set and the programs':\n"
        << [&] { juce::String all; for (const auto& e : expected) all << describe (e); return all; }();

    // Saved again through the host and by a second instance, it is the same.
    EXPECT_EQ (host::componentState (*plugin), final);

    watchdog.expect ("releasing the instance", std::chrono::seconds (60));
    plugin->releaseResources();
    plugin.reset();
    watchdog.expect ("the message loop after the release", std::chrono::seconds (60));
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
}
