// Proves the audio path neither allocates nor locks (see AudioThreadWatch.h for how it counts).

#include "AudioThreadWatch.h"
#include "EngineTestSupport.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <new>

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

using namespace enginetest;

namespace
{
using audiothread::Counts;
using audiothread::takeCounts;
using AudioThreadScope = audiothread::Scope;

// Listens to the processor as a host's client does: a change of latency reaches it through
// AudioProcessor's listener list, which takes a lock.
struct HostListener final : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};

// Runs blocks of the given sizes, each with a few MIDI events and some with a NaN, the audio
// thread flag raised only around the processor's call. Between blocks the "message thread" may
// change parameters, and its latency timer runs.
Counts runBlocks (Rig& r, const std::vector<int>& sizes, bool bypassed = false,
                  const std::function<void (int)>& betweenBlocks = {})
{
    HostListener host;
    r.p.addListener (&host);
    takeCounts();

    unsigned seed = 1;
    int index = 0;
    for (int n : sizes)
    {
        auto b = r.makeBuffer (n);
        fillNoise (b, 0, b.getNumChannels(), 0.6f, seed++);
        for (int i = 0; i < n; i += 97)
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.setSample (c, i, 0.95f); // transients for the audio trigger
        if (index % 4 == 2 && n > 0)
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.setSample (c, n / 2, std::numeric_limits<float>::quiet_NaN()); // input that is not audio
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), n / 3);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), n / 2);
        midi.addEvent (juce::MidiMessage::controllerEvent (1, 1, 64), n / 2);
        const juce::uint8 sysex[] { 0xf0, 0x7d, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xf7 };
        midi.addEvent (sysex, (int) sizeof (sysex), n / 4);
        midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 127), n + 5);

        {
            AudioThreadScope audio;
            if (bypassed)
                r.p.processBlockBypassed (b, midi);
            else
                r.p.processBlock (b, midi);
        }
        r.head.blockDone (n, r.rate);

        if (betweenBlocks)
            betweenBlocks (index);
        r.p.reportLatencyToHost();
        ++index;
    }

    const auto counts = takeCounts();
    r.p.removeListener (&host);
    return counts;
}
} // namespace

TEST (RealtimeSafety, TheCountersSeeTheAudioThread)
{
    const auto counted = [] (const std::function<void()>& f)
    {
        takeCounts();
        {
            AudioThreadScope audio;
            f();
        }
        return takeCounts();
    };

    const auto byNew = counted ([] { delete new std::vector<float> (16); });
    EXPECT_GE (byNew.allocations, 2);
    EXPECT_GE (byNew.frees, 2);

#if TANDREL_COUNT_C_ALLOCATIONS
    // Through pointers the compiler cannot see through, so that no pair of calls is left out.
    void* (*volatile allocateC) (size_t) = std::malloc;
    void* (*volatile allocateZeroed) (size_t, size_t) = std::calloc;
    void (*volatile freeC) (void*) = std::free;
    const auto byC = counted ([&]
    {
        void* p = allocateC (32);
        p = std::realloc (p, 4096);
        freeC (p);
        freeC (allocateZeroed (4, 8));
        void* aligned = nullptr;
        if (posix_memalign (&aligned, 64, 256) == 0)
            freeC (aligned);
    });
    EXPECT_EQ (byC.allocations, 4);
    EXPECT_EQ (byC.frees, 3);

    std::mutex m;
    juce::CriticalSection section;
    const auto byLocks = counted ([&]
    {
        { const std::lock_guard<std::mutex> l (m); }
        { const juce::ScopedLock l (section); }
        { const juce::ScopedTryLock l (section); }
    });
    EXPECT_EQ (byLocks.locks, 3);
#endif
}

TEST (RealtimeSafety, NoBlockAllocatesOrLocksInAnyMode)
{
    struct Scenario
    {
        const char* name;
        std::function<void (Rig&)> setUp;
    };
    const Scenario scenarios[] {
        { "default", [] (Rig&) {} },
        { "band split", [] (Rig& r) { r.set ("band", 0.4f); } },
        { "lookahead", [] (Rig& r) { r.set ("lookahead", 12.0f); } },
        { "lookahead with band split", [] (Rig& r) { r.set ("lookahead", 3.3f); r.set ("band", 0.0f); } },
        { "MIDI with dynamics", [] (Rig& r) { r.set ("trigger", 1.0f); r.set ("dynamic", 1.0f); } },
        { "AUDIO with dynamics", [] (Rig& r) { r.set ("trigger", 2.0f); r.set ("dynamic", 1.0f); } },
        { "editor open", [] (Rig& r) { r.p.setCaptureEnabled (true); r.set ("swing", 0.7f); r.set ("nudge", -0.2f); } },
        { "step custom curve", [] (Rig& r) { r.makeCustomCurve ("[[0, 0], [0.25, 1], [0.5, 0], [0.75, 1]]", true); r.set ("curve", 6.0f); } },
        { "no play head", [] (Rig& r) { r.p.setPlayHead (nullptr); } },
        { "everything", [] (Rig& r)
          {
              r.set ("band", 0.3f);
              r.set ("lookahead", 7.5f);
              r.set ("trigger", 2.0f);
              r.set ("dynamic", 1.0f);
              r.set ("rate", 0.0f);
              r.set ("ratemod", 1.0f);
              r.p.setCaptureEnabled (true);
              r.makeCustomCurve ("[[0, 0.2], [0.5, 1]]", false);
              r.set ("curve", 6.0f);
          } },
    };

    // Blocks up to the prepared size of 512, and longer ones.
    for (bool sidechain : { false, true })
        for (const auto& s : scenarios)
        {
            Rig r (48000.0, 512, sidechain);
            s.setUp (r);
            const auto counts = runBlocks (r, { 512, 1, 0, 128, 511, 32, 512, 77, 513, 4000, 1024 });
            EXPECT_TRUE (counts.none()) << s.name << (sidechain ? " with sidechain: " : ": ") << counts;
        }
}

// Between blocks the message thread changes parameters, the lookahead (and so the latency),
// custom curves, programs and the whole state.
TEST (RealtimeSafety, ChangesBetweenBlocksDoNotAllocateOrLock)
{
    Rig r (44100.0, 256, true);
    juce::MemoryBlock saved;
    r.set ("lookahead", 9.0f);
    r.set ("trigger", 1.0f);
    r.makeCustomCurve ("[[0, 0], [0.5, 1]]", true);
    r.p.getStateInformation (saved);

    const auto counts = runBlocks (r, std::vector<int> (48, 256), false, [&] (int k)
    {
        r.set ("trigger", (float) (k % 3));
        r.set ("curve", (float) (k % 7));
        r.set ("lookahead", (float) ((k * 3) % 13));
        r.set ("band", (float) (k % 5) * 0.25f);
        r.set ("dynamic", (float) (k % 2));
        r.set ("rate", (float) (k % 5));
        r.p.setCaptureEnabled (k % 4 == 0);
        r.makeCustomCurve (k % 2 ? "[[0, 0], [0.5, 1]]" : "[[0, 1], [0.3, 0.2]]", k % 3 == 0);
        if (k % 6 == 1)
            r.p.setCurrentProgram (k % r.p.getNumPrograms());
        if (k % 6 == 4)
            r.p.setStateInformation (saved.getData(), (int) saved.getSize());
    });
    EXPECT_TRUE (counts.none()) << counts;
}

TEST (RealtimeSafety, BypassDoesNotAllocateOrLock)
{
    Rig r;
    r.set ("lookahead", 10.0f);
    r.run (0);
    const auto counts = runBlocks (r, { 512, 3, 0, 300, 512, 2000 }, true);
    EXPECT_TRUE (counts.none()) << counts;
}
