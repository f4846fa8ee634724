#include "../common/CurveArgs.h"
#include "AudioThreadWatch.h"
#include "PluginProcessor.h"
#include "../common/Parameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <thread>



namespace
{
void setPlain (TandrelAudioProcessor& p, const char* id, float value) { setPlainValue (p.apvts, id, value); }

juce::MemoryBlock save (TandrelAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// "depth" is automated on the audio thread while the test runs, so no state pins it.
const juce::String automatedId { "depth" };

// What one saved document holds: the plain values of the parameters it names, except the
// automated one, and its curve text (empty when it has none).
struct Snapshot
{
    std::map<juce::String, double> values;
    juce::String curve;

    bool operator== (const Snapshot& other) const { return values == other.values && curve == other.curve; }
};

std::optional<Snapshot> snapshotOf (const juce::MemoryBlock& block)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    if (xml == nullptr)
        return {};

    Snapshot s;
    s.curve = xml->getStringAttribute ("customCurve");
    for (const auto* child : xml->getChildIterator())
        if (child->getStringAttribute ("id") != automatedId)
            s.values[child->getStringAttribute ("id")] = child->getDoubleAttribute ("value");
    return s;
}

// The parameter values of every state the test sets or selects, and every curve it installs.
struct Candidates
{
    std::vector<std::map<juce::String, double>> values;
    std::vector<juce::String> curves;

    bool holds (const Snapshot& s) const
    {
        return std::find (values.begin(), values.end(), s.values) != values.end()
               && std::find (curves.begin(), curves.end(), s.curve) != curves.end();
    }
};

// Points the user-shapes file at a temporary folder for the test's lifetime.
struct TemporaryHome
{
    TemporaryHome()
    {
        root.createDirectory();
        if (auto* home = std::getenv ("HOME"))
            oldHome = home;
        setenv ("HOME", root.getFullPathName().toRawUTF8(), 1);
    }

    ~TemporaryHome()
    {
        root.deleteRecursively();
        setenv ("HOME", oldHome.toRawUTF8(), 1);
    }

    juce::File root = juce::File::createTempFile ("tandrel-concurrency");
    juce::String oldHome;
};
} // namespace

// The host and the editor call the state, program, curve and user-shapes entry points from
// several threads at once, beside the audio thread that processes blocks (and takes no lock)
// and takes automation.
// Every state saved meanwhile, every curve read and every user-shapes list read must be one
// whole state, curve or list that some thread set; afterwards the processor still saves and
// restores cleanly.
TEST (StateConcurrency, EntryPointsFromSeveralThreadsSeeAndLeaveWholeStates)
{
    const TemporaryHome home;

    const auto curveA = json ("[[0, 0.25], [0.5, 1], [0.75, 0]]");
    const auto curveB = json ("[[0, 1], [0.25, 0], [0.5, 1], [0.625, 0]]");

    juce::MemoryBlock stateA, stateB;
    Candidates candidates;
    {
        TandrelAudioProcessor a;
        setPlain (a, "mix", 0.3f);
        setPlain (a, "rate", 4.0f);
        setPlain (a, "curve", 6.0f);
        setPlain (a, "lookahead", 7.3f);
        a.setCustomCurve (curveA, interp ("smooth"));
        stateA = save (a);

        TandrelAudioProcessor b;
        setPlain (b, "swing", 0.6f);
        setPlain (b, "nudge", -0.2f);
        setPlain (b, "trigger", 2.0f);
        setPlain (b, "dynamic", 1.0f);
        b.setCustomCurve (curveB, interp ("step"));
        stateB = save (b);

        for (const auto* block : { &stateA, &stateB })
        {
            const auto s = *snapshotOf (*block);
            candidates.values.push_back (s.values);
            candidates.curves.push_back (s.curve);
        }

        for (int k = 0; k < a.getNumPrograms(); ++k)
        {
            TandrelAudioProcessor p;
            p.setCurrentProgram (k);
            const auto s = *snapshotOf (save (p));
            candidates.values.push_back (s.values);
            if (s.curve.isNotEmpty())
                candidates.curves.push_back (s.curve);
        }
    }

    const juce::var listA = json (R"([{"nodes": [[0, 0], [1, 1]], "interp": "smooth"}])");
    const juce::var listB = json (R"([{"nodes": [[0, 1], [0.5, 0]], "interp": "step"}, 7, "x"])");
    const auto listTexts = std::vector<juce::String> { juce::JSON::toString (listA, true), juce::JSON::toString (listB, true) };

    TandrelAudioProcessor p;
    p.setStateInformation (stateA.getData(), (int) stateA.getSize());
    p.setUserShapes (listA);
    p.prepareToPlay (48000.0, 256);

    std::atomic<bool> stop { false };
    std::atomic<int> brokenStates { 0 }, brokenCurves { 0 }, brokenLists { 0 }, blocks { 0 };
    std::vector<std::thread> threads;
    audiothread::takeCounts();

    // Audio thread: blocks, with "depth" automated before each as JUCE's client does it.
    threads.emplace_back ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        auto* depth = p.apvts.getParameter (automatedId);
        for (int n = 0; ! stop.load(); ++n)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (ch, i, 0.5f * std::sin ((float) (n * 256 + i) * 0.01f));
            const auto value = (float) (n % 100) / 100.0f;
            depth->setValue (value);
            depth->sendValueChangedMessageToListeners (value);
            {
                audiothread::Scope audio;
                p.processBlock (buffer, midi);
            }
            blocks.fetch_add (1);
        }
    });

    threads.emplace_back ([&]
    {
        for (int n = 0; ! stop.load(); ++n)
        {
            const auto& block = (n % 2) == 0 ? stateB : stateA;
            p.setStateInformation (block.getData(), (int) block.getSize());
        }
    });

    threads.emplace_back ([&]
    {
        for (int n = 0; ! stop.load(); ++n)
            p.setCurrentProgram (n % p.getNumPrograms());
    });

    threads.emplace_back ([&]
    {
        while (! stop.load())
        {
            const auto s = snapshotOf (save (p));
            if (! s || ! candidates.holds (*s))
                brokenStates.fetch_add (1);
        }
    });

    // The editor: curves set and read back.
    threads.emplace_back ([&]
    {
        for (int n = 0; ! stop.load(); ++n)
        {
            if ((n % 2) == 0)
                p.setCustomCurve (curveA, interp ("smooth"));
            else
                p.setCustomCurve (curveB, interp ("step"));

            const auto text = juce::JSON::toString (p.getCustomCurve(), false, 15);
            if (std::find (candidates.curves.begin(), candidates.curves.end(), text) == candidates.curves.end())
                brokenCurves.fetch_add (1);
        }
    });

    // The latency timer, while restores and programs tell the host their latency themselves.
    threads.emplace_back ([&]
    {
        while (! stop.load())
            p.reportLatencyToHost();
    });

    // Two editors of different instances would share the file; here two threads of one.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back ([&, t]
        {
            for (int n = 0; ! stop.load(); ++n)
            {
                if (((n + t) % 3) == 0)
                    p.setUserShapes ((n % 2) == 0 ? listA : listB);
                const auto text = juce::JSON::toString (p.getUserShapes(), true);
                if (std::find (listTexts.begin(), listTexts.end(), text) == listTexts.end())
                    brokenLists.fetch_add (1);
            }
        });

    // At least 1.5 s of traffic, and as long as the audio thread needs for the blocks checked below
    // (up to five minutes: an audio thread that makes no progress fails the check below).
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while (elapsed() < std::chrono::milliseconds (1500) || (blocks.load() <= 10 && elapsed() < std::chrono::minutes (5)))
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    stop = true;
    for (auto& t : threads)
        t.join();

    EXPECT_GT (blocks.load(), 10) << "waited five minutes for the audio thread's blocks";
    EXPECT_EQ (audiothread::takeCounts().locks, 0) << "the audio thread never takes a lock, whatever the other threads hold";
    EXPECT_EQ (brokenStates.load(), 0);
    EXPECT_EQ (brokenCurves.load(), 0);
    EXPECT_EQ (brokenLists.load(), 0);

    // After one more block and the timer's tick, the host knows the latency the path plays.
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        buffer.clear();
        p.processBlock (buffer, midi);
        p.reportLatencyToHost();
        EXPECT_EQ (p.getLatencySamples(), p.signalPathState().latencySamples);
    }

    // What is left is one whole state, and it restores into a new instance unchanged.
    const auto last = save (p);
    const auto lastSnapshot = snapshotOf (last);
    ASSERT_TRUE (lastSnapshot.has_value());
    EXPECT_TRUE (candidates.holds (*lastSnapshot));

    TandrelAudioProcessor fresh;
    fresh.setStateInformation (last.getData(), (int) last.getSize());
    EXPECT_EQ (snapshotOf (save (fresh)), lastSnapshot);
}
