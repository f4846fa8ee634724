#pragma once

// Entry points of the gain engine's vector kernels at one lane count (DuckKernelBody.h). The
// processor picks the widest set its processor runs (DuckKernels::useLanes).
namespace DuckKernels
{
struct Set
{
    int lanes;

    // Dynamic targets of the detector's fast and slow envelopes, and the release coefficient of
    // each target, sample by sample.
    void (*dynamicTargets) (const float* fastEnv, const float* slowEnv, int n, float releaseFastCoef,
                            float releaseSlowCoef, float* target, float* releaseCoef) noexcept;
};

extern const Set lanes4;  // every processor
extern const Set lanes8;  // x86-64 with AVX2
} // namespace DuckKernels
