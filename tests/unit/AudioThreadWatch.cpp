/*
 * Counts heap allocations, frees and mutex locks made on threads marked as audio threads. The
 * replaced global new and delete operators, and with TANDREL_COUNT_C_ALLOCATIONS also the C
 * library's allocation functions and pthread_mutex_lock and trylock, pass each call through
 * counters that add only while the calling thread's flag is set. A Scope sets that flag for its
 * thread while it lives. takeCounts reads all four totals and zeroes them, so a test opens a Scope
 * on its audio thread, runs blocks, then takes the counts.
 */
#include "AudioThreadWatch.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

namespace
{
// Per thread, so a Scope on one thread leaves other threads' allocations uncounted.
thread_local bool onAudioThread = false;
// Relaxed atomics, because any thread may add and the totals are only read by takeCounts.
std::atomic<long> audioThreadAllocations { 0 };
std::atomic<long> audioThreadFrees { 0 };
std::atomic<long> audioThreadLocks { 0 };
std::atomic<long long> audioThreadBytes { 0 };

void countAllocation (std::size_t bytes) noexcept
{
    if (onAudioThread)
    {
        audioThreadAllocations.fetch_add (1, std::memory_order_relaxed);
        audioThreadBytes.fetch_add ((long long) bytes, std::memory_order_relaxed);
    }
}

// Freeing null releases nothing, so it is not counted as a free.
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
    countAllocation (size);
    // The C++ rules require a non-null pointer for a zero-size new, and malloc (0) may return
    // null, which orThrow would turn into bad_alloc; one byte avoids that.
    return std::malloc (size == 0 ? 1 : size);
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    countAllocation (size);
    const auto a = (std::size_t) alignment;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 40 bytes at alignment 32 gives (40 + 31) / 32 * 32 = 64.
    return std::aligned_alloc (a, (size + a - 1) / a * a);
}

void release (void* p) noexcept
{
    countFree (p);
    std::free (p);
}

void* orThrow (void* p)
{
    // Only the throwing forms of new come through here; the nothrow forms hand a null result
    // straight back.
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
// Every delete form goes to one release, since std::free takes memory from both malloc and
// aligned_alloc.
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
// forward to glibc.
#if TANDREL_COUNT_C_ALLOCATIONS

extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t n)
{
    countAllocation (n);
    return __libc_malloc (n);
}

void* calloc (size_t count, size_t n)
{
    countAllocation (count * n);
    return __libc_calloc (count, n);
}

void* realloc (void* p, size_t n)
{
    countAllocation (n);
    return __libc_realloc (p, n);
}

void* memalign (size_t alignment, size_t n)
{
    countAllocation (n);
    return __libc_memalign (alignment, n);
}

void* aligned_alloc (size_t alignment, size_t n)
{
    countAllocation (n);
    return __libc_memalign (alignment, n);
}

int posix_memalign (void** p, size_t alignment, size_t n)
{
    countAllocation (n);
    // The alignment must be a power of two and at least a pointer's size: 24 fails because 24 & 23
    // is 16. The request has already been counted by then.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *p = __libc_memalign (alignment, n);
    // A null result for a zero-byte request is success, not ENOMEM.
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

// RTLD_NEXT finds the definition after this program's own, so the lookup reaches glibc's function
// and not these wrappers. Two threads that race on a first call each look it up and store the same
// pointer.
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
    // Counted before locking, so the count includes calls that block.
    countLock();
    return glibcFunction (glibcMutexLock, "pthread_mutex_lock") (m);
}

int pthread_mutex_trylock (pthread_mutex_t* m)
{
    // Counts every try, including ones that fail to take the mutex.
    countLock();
    return glibcFunction (glibcMutexTryLock, "pthread_mutex_trylock") (m);
}
}
#endif


namespace audiothread
{
Scope::Scope() noexcept { onAudioThread = true; }
// Clears the flag outright, so a nested Scope ends counting for its outer one too.
Scope::~Scope() noexcept { onAudioThread = false; }

std::ostream& operator<< (std::ostream& s, const Counts& c)
{
    return s << c.allocations << " allocations (" << c.bytes << " bytes), " << c.frees << " frees, " << c.locks << " locks";
}

Counts takeCounts() noexcept
{
    // Each counter is exchanged on its own, so the four values are not one snapshot taken at a
    // single instant.
    return { audioThreadAllocations.exchange (0), audioThreadFrees.exchange (0), audioThreadLocks.exchange (0),
             audioThreadBytes.exchange (0) };
}
} // namespace audiothread
