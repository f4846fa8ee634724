// Proves the audio path neither allocates nor locks: this test program's own allocation functions
// (operator new and delete, and the C library's malloc family) and mutex functions count every
// call made while the calling thread is flagged as the audio thread.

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

namespace
{
thread_local bool onAudioThread = false;
std::atomic<long> audioThreadAllocations { 0 };
std::atomic<long> audioThreadFrees { 0 };
std::atomic<long> audioThreadLocks { 0 };

void countAllocation() noexcept
{
    if (onAudioThread)
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
}

void countFree (void* p) noexcept
{
    if (p != nullptr && onAudioThread)
        audioThreadFrees.fetch_add (1, std::memory_order_relaxed);
}

void countLock() noexcept
{
    if (onAudioThread)
        audioThreadLocks.fetch_add (1, std::memory_order_relaxed);
}

void* allocate (std::size_t size)
{
    countAllocation();
    return std::malloc (size == 0 ? 1 : size);
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    countAllocation();
    const auto a = (std::size_t) alignment;
    return std::aligned_alloc (a, (size + a - 1) / a * a);
}

void release (void* p) noexcept
{
    countFree (p);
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

// The C library's allocation and mutex functions, replaced in this program by counting ones that
// forward to glibc. A sanitizer brings its own allocator, which these would bypass: its builds
// count operator new and delete only.
#if defined(__GLIBC__) && ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__)
 #define TANDREL_COUNT_C_ALLOCATIONS 1

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t n)
{
    countAllocation();
    return __libc_malloc (n);
}

void* calloc (size_t count, size_t n)
{
    countAllocation();
    return __libc_calloc (count, n);
}

void* realloc (void* p, size_t n)
{
    countAllocation();
    return __libc_realloc (p, n);
}

void* memalign (size_t alignment, size_t n)
{
    countAllocation();
    return __libc_memalign (alignment, n);
}

void* aligned_alloc (size_t alignment, size_t n)
{
    countAllocation();
    return __libc_memalign (alignment, n);
}

int posix_memalign (void** p, size_t alignment, size_t n)
{
    countAllocation();
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *p = __libc_memalign (alignment, n);
    return *p != nullptr || n == 0 ? 0 : ENOMEM;
}

void free (void* p)
{
    countFree (p);
    __libc_free (p);
}

}

namespace
{
// glibc's own mutex functions, looked up at their first use (which may come before main).
using MutexFunction = int (*) (pthread_mutex_t*);

MutexFunction glibcFunction (std::atomic<MutexFunction>& cache, const char* name) noexcept
{
    auto f = cache.load (std::memory_order_acquire);
    if (f == nullptr)
    {
        f = (MutexFunction) dlsym (RTLD_NEXT, name);
        cache.store (f, std::memory_order_release);
    }
    return f;
}

std::atomic<MutexFunction> glibcMutexLock { nullptr }, glibcMutexTryLock { nullptr };
} // namespace

extern "C"
{
int pthread_mutex_lock (pthread_mutex_t* m)
{
    countLock();
    return glibcFunction (glibcMutexLock, "pthread_mutex_lock") (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    countLock();
    return glibcFunction (glibcMutexTryLock, "pthread_mutex_trylock") (m);
}
}
#endif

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
    long allocations = 0, frees = 0, locks = 0;

    bool none() const { return allocations == 0 && frees == 0 && locks == 0; }
};

std::ostream& operator<< (std::ostream& s, const Counts& c)
{
    return s << c.allocations << " allocations, " << c.frees << " frees, " << c.locks << " locks";
}

Counts takeCounts()
{
    return { audioThreadAllocations.exchange (0), audioThreadFrees.exchange (0), audioThreadLocks.exchange (0) };
}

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
    // Through a pointer the compiler cannot see through, so that no call is left out.
    void* (*volatile allocateC) (size_t) = std::malloc;
    const auto byC = counted ([&]
    {
        void* p = allocateC (32);
        p = std::realloc (p, 4096);
        std::free (p);
        std::free (std::calloc (4, 8));
        void* aligned = nullptr;
        if (posix_memalign (&aligned, 64, 256) == 0)
            std::free (aligned);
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
        r.p.captureEnabled = k % 4 == 0;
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
