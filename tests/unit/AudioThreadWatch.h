#pragma once

// Counts what a thread flagged as the audio thread does that a real-time thread must not: allocate
// or free memory (operator new and delete, and the C library's malloc family) and lock a mutex.
// The test program replaces those functions with counting ones that forward to the real ones.
// The same flag measures what some work allocates (calls and bytes), a measure that, unlike its
// time, does not move with the machine's load.

#include <cstdlib>
#include <ostream>

// A sanitizer brings its own allocator and mutex interceptors, which the C functions here would
// bypass: its builds count operator new and delete only.
// (GCC says so by macros, clang by __has_feature.)
#if defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define TANDREL_TESTS_SANITIZED 1
 #endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define TANDREL_TESTS_SANITIZED 1
#endif

#if defined(__GLIBC__) && ! defined(TANDREL_TESTS_SANITIZED)
 #define TANDREL_COUNT_C_ALLOCATIONS 1
#else
 #define TANDREL_COUNT_C_ALLOCATIONS 0
#endif

namespace audiothread
{
// Flags the constructing thread as the audio thread until it is destroyed.
struct Scope
{
    Scope() noexcept;
    ~Scope() noexcept;
    Scope (const Scope&) = delete;
    Scope& operator= (const Scope&) = delete;
};

struct Counts
{
    long allocations = 0, frees = 0, locks = 0;
    long long bytes = 0; // asked for by the allocations (a realloc counts its new size)

    bool none() const { return allocations == 0 && frees == 0 && locks == 0; }
};

std::ostream& operator<< (std::ostream&, const Counts&);

// What flagged threads did since the last call.
Counts takeCounts() noexcept;
} // namespace audiothread
