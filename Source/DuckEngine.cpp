#include "DuckEngine.h"

#include <atomic>

namespace
{
// The widest kernels this processor runs, chosen once at load time.
const DuckKernels::Set* widestSet() noexcept
{
#if DUCK_KERNELS_X86_WIDE
    __builtin_cpu_init();
    if (__builtin_cpu_supports ("avx2"))
        return &DuckKernels::lanes8;
#endif
    return &DuckKernels::lanes4;
}

const DuckKernels::Set* const widest = widestSet();
std::atomic<const DuckKernels::Set*> active { widest };
} // namespace

namespace DuckKernels
{
void peak (const float* const* channels, int numChannels, int start, int n, float* out) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = 0.0f;

    for (int c = 0; c < numChannels; ++c)
    {
        const float* x = channels[c] + start;
        for (int i = 0; i < n; ++i)
        {
            const float a = std::fabs (x[i]);
            out[i] = out[i] < a ? a : out[i];
        }
    }
}

int useLanes (int maxLanes) noexcept
{
    const Set* set = widest->lanes <= maxLanes ? widest : &lanes4;
    active.store (set, std::memory_order_relaxed);
    return set->lanes;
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
