#pragma once

#include <cstdint>

// Entry points of the gain engine's vector kernels in one form: a lane count and an instruction
// set (DuckKernelBody.h). The engine uses the widest form the processor runs (DuckKernels::useForm).
namespace DuckKernels
{
// How a synced loop position becomes a table position: swing warps each half of the loop into a
// whole pass around `pivot`, nudge shifts the result.
struct LoopWarp
{
    double pivot = 0.5, pivotRest = 0.5, shift = 0.0;
};

struct Set
{
    int lanes;
    const char* name;

    // Dynamic targets of the detector's fast and slow envelopes, and the release coefficient of
    // each target, sample by sample.
    void (*dynamicTargets) (const float* fastEnv, const float* slowEnv, int n, float releaseFastCoef,
                            float releaseSlowCoef, float* target, float* releaseCoef) noexcept;

    // Largest absolute value per sample over the channels, from `start`; 0 without channels.
    void (*peak) (const float* const* channels, int numChannels, int start, int n, float* out) noexcept;

    // out = in * gains, sample by sample (out may be in).
    void (*multiply) (float* out, const float* in, const float* gains, int n) noexcept;

    // Curve levels of synced loop positions in [0, 1) read from a table of mask + 1 values (1
    // without a table), and, when `phase` is not null, each warped position as the display shows it.
    void (*loopLevels) (const double* loopPos, int n, const LoopWarp& warp, const float* table, int32_t mask,
                        float* level, float* phase) noexcept;
};

extern const Set lanes4;       // every processor
extern const Set lanes8;       // x86-64 with AVX2
extern const Set lanes8Avx512; // x86-64 with AVX-512 F and VL: the same lanes with 32 registers
} // namespace DuckKernels
