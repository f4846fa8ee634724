#pragma once

#include "../DuckKernelSet.h"

// The curve's clock, in positions [normalised, 0..1]: a synced loop spans two rate steps and wraps
// at 1; a triggered pass spans one step and ends at exactly 1. Swing moves the boundary between
// the loop's two steps, each of which plays the whole curve; nudge shifts where it is read.
namespace CycleClock
{
constexpr double evenPivot = 0.5;   // [loop fraction] boundary of the two steps without swing
constexpr double swingRange = 0.25; // [loop fraction] by which swing 1 moves it (to three quarters)

// [loop fraction] boundary of the loop's two steps for a swing [normalised, 0..1].
inline double swingPivot (float swing) noexcept { return evenPivot + swingRange * (double) swing; }

// How loop positions become curve positions for a swing [normalised] and a nudge [rate steps].
inline DuckKernels::LoopWarp loopWarp (float swing, float nudge) noexcept
{
    DuckKernels::LoopWarp warp;
    warp.pivot = swingPivot (swing);
    warp.pivotRest = 1.0 - warp.pivot;
    warp.shift = (double) nudge;
    return warp;
}

// One sample of a moving synced loop: its position moves on by inc [per sample], wrapping once at 1.
inline void stepLoop (double& loop, double inc) noexcept
{
    loop += inc;
    if (loop >= 1.0)
        loop -= 1.0;
}

// One sample of a running triggered pass: its position moves on by inc [per sample] and, at 1 or
// beyond, stays at exactly 1 with the pass done.
inline void stepPass (double& pass, bool& done, double inc) noexcept
{
    pass += inc;
    if (pass >= 1.0)
    {
        pass = 1.0;
        done = true;
    }
}
} // namespace CycleClock
