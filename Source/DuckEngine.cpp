/*
 * Picks the vector kernel set the DuckKernels entry points forward to, once at load time from the
 * processor's reported features, and lets tests switch among the supported sets. Each entry point
 * loads the chosen set with relaxed ordering and calls its matching function.
 */
#include "DuckEngine.h"

#include <atomic>

namespace
{
// The kernel forms this processor runs, narrowest first, found once at load time.
struct Forms
{
    // The four-lane form runs on every processor, so it is always first; at most three forms fit.
    const DuckKernels::Set* list[3] { &DuckKernels::lanes4 };
    int count = 1;
};

Forms supportedForms() noexcept
{
    Forms forms;
#if DUCK_KERNELS_X86_WIDE
    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx2"))
    {
        forms.list[forms.count++] = &DuckKernels::lanes8;
        // The AVX-512 form is only considered on processors that also report AVX2.
        if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512vl"))
            forms.list[forms.count++] = &DuckKernels::lanes8Avx512;
    }
#endif
    return forms;
}

const Forms forms = supportedForms();
// The widest supported form starts in use: with AVX2 but no AVX-512, count is 2 and list[1] is
// lanes8.
std::atomic<const DuckKernels::Set*> active { forms.list[forms.count - 1] };
} // namespace

namespace DuckKernels
{
void peak (const float* const* channels, int numChannels, int start, int n, float* out) noexcept
{
    active.load (std::memory_order_relaxed)->peak (channels, numChannels, start, n, out);
}

void multiply (float* out, const float* in, const float* gains, int n) noexcept
{
    active.load (std::memory_order_relaxed)->multiply (out, in, gains, n);
}

int formCount() noexcept { return forms.count; }

const Set& useForm (int index) noexcept
{
    // An index out of range is clamped: with three forms, 5 picks list[2] and -1 picks list[0].
    const Set* set = forms.list[std::clamp (index, 0, forms.count - 1)];
    active.store (set, std::memory_order_relaxed);
    return *set;
}

void dynamicTargets (const float* fastEnv, const float* slowEnv, int n, float releaseFastCoef, float releaseSlowCoef,
                     float* target, float* releaseCoef) noexcept
{
    active.load (std::memory_order_relaxed)->dynamicTargets (fastEnv, slowEnv, n, releaseFastCoef, releaseSlowCoef,
                                                             target, releaseCoef);
}

void loopLevels (const double* loopPos, int n, const LoopWarp& warp, const float* table, int32_t mask, float* level,
                 float* phase) noexcept
{
    active.load (std::memory_order_relaxed)->loopLevels (loopPos, n, warp, table, mask, level, phase);
}
} // namespace DuckKernels
