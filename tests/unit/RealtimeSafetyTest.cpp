// Proves the audio path allocates nothing: the global allocation functions of this test program
// count every call made while the calling thread is flagged as the audio thread.

#include "EngineTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

namespace
{
thread_local bool onAudioThread = false;
std::atomic<long> audioThreadAllocations { 0 };
std::atomic<long> audioThreadFrees { 0 };

void* allocate (std::size_t size)
{
    if (onAudioThread)
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
    return std::malloc (size == 0 ? 1 : size);
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (onAudioThread)
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
    const auto a = (std::size_t) alignment;
    return std::aligned_alloc (a, (size + a - 1) / a * a);
}

void release (void* p) noexcept
{
    if (p != nullptr && onAudioThread)
        audioThreadFrees.fetch_add (1, std::memory_order_relaxed);
    std::free (p);
}

void* orThrow (void* p)
{
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new (std::size_t n) { return orThrow (allocate (n)); }
void* operator new[] (std::size_t n) { return orThrow (allocate (n)); }
void* operator new (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n); }
void* operator new[] (std::size_t n, const std::nothrow_t&) noexcept { return allocate (n); }
void* operator new (std::size_t n, std::align_val_t a) { return orThrow (allocateAligned (n, a)); }
void* operator new[] (std::size_t n, std::align_val_t a) { return orThrow (allocateAligned (n, a)); }
void* operator new (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned (n, a); }
void* operator new[] (std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return allocateAligned (n, a); }
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { release (p); }

using namespace enginetest;

namespace
{
struct AudioThreadScope
{
    AudioThreadScope() { onAudioThread = true; }
    ~AudioThreadScope() { onAudioThread = false; }
};

struct Counts
{
    long allocations = 0, frees = 0;
};

// Runs blocks of the given sizes, each with a few MIDI events, the audio thread flag raised only
// around the processor's call. Between blocks the "message thread" may change parameters.
Counts runBlocks (Rig& r, const std::vector<int>& sizes, bool bypassed = false,
                  const std::function<void (int)>& betweenBlocks = {})
{
    audioThreadAllocations = 0;
    audioThreadFrees = 0;

    unsigned seed = 1;
    int index = 0;
    for (int n : sizes)
    {
        auto b = r.makeBuffer (n);
        fillNoise (b, 0, b.getNumChannels(), 0.6f, seed++);
        for (int i = 0; i < n; i += 97)
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.setSample (c, i, 0.95f); // transients for the audio trigger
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
        ++index;
    }
    return { audioThreadAllocations.load(), audioThreadFrees.load() };
}
} // namespace

TEST (RealtimeSafety, TheCountingAllocatorSeesTheAudioThread)
{
    {
        AudioThreadScope audio;
        auto* v = new std::vector<float> (16);
        delete v;
    }
    EXPECT_GE (audioThreadAllocations.load(), 2);
    EXPECT_GE (audioThreadFrees.load(), 2);
}

TEST (RealtimeSafety, NoBlockAllocatesInAnyMode)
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
        { "editor open", [] (Rig& r) { r.p.captureEnabled = true; r.set ("swing", 0.7f); r.set ("nudge", -0.2f); } },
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
              r.p.captureEnabled = true;
              r.makeCustomCurve ("[[0, 0.2], [0.5, 1]]", false);
              r.set ("curve", 6.0f);
          } },
    };

    for (bool sidechain : { false, true })
        for (const auto& s : scenarios)
        {
            Rig r (48000.0, 512, sidechain);
            s.setUp (r);
            const auto counts = runBlocks (r, { 512, 1, 0, 128, 511, 32, 512, 77 });
            EXPECT_EQ (counts.allocations, 0) << s.name << (sidechain ? " with sidechain" : "");
            EXPECT_EQ (counts.frees, 0) << s.name << (sidechain ? " with sidechain" : "");
        }
}

TEST (RealtimeSafety, ParameterChangesBetweenBlocksDoNotAllocate)
{
    Rig r (44100.0, 256, true);
    r.makeCustomCurve ("[[0, 0], [0.5, 1]]", true);
    const auto counts = runBlocks (r, std::vector<int> (40, 256), false, [&r] (int k)
    {
        r.set ("trigger", (float) (k % 3));
        r.set ("curve", (float) (k % 7));
        r.set ("lookahead", (float) ((k * 3) % 13));
        r.set ("band", (float) (k % 5) * 0.25f);
        r.set ("dynamic", (float) (k % 2));
        r.set ("rate", (float) (k % 5));
        r.p.captureEnabled = k % 4 == 0;
        r.makeCustomCurve (k % 2 ? "[[0, 0], [0.5, 1]]" : "[[0, 1], [0.3, 0.2]]", k % 3 == 0);
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
}

TEST (RealtimeSafety, BypassDoesNotAllocate)
{
    Rig r;
    r.set ("lookahead", 10.0f);
    r.run (0);
    const auto counts = runBlocks (r, { 512, 3, 0, 300, 512 }, true);
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
}

TEST (RealtimeSafety, OnlyABlockLongerThanPreparedGrowsTheGainBuffer)
{
    Rig r (48000.0, 128);
    const auto grown = runBlocks (r, { 128, 1000 });
    EXPECT_EQ (grown.allocations, 1);
    const auto after = runBlocks (r, { 1000, 999, 128 });
    EXPECT_EQ (after.allocations, 0);
    EXPECT_EQ (after.frees, 0);
}
