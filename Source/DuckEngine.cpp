#include "DuckEngine.h"

// Compiled without floating-point trap semantics (see CMakeLists.txt), so that the selects below
// turn into vector blends. No value changes: only the compiler's freedom to evaluate both sides.

namespace
{
// x - floor(x) for -1 <= x < 2 (a nudged loop position), without a conversion to integer.
inline double fractionNear (double x) noexcept
{
    const double whole = x < 0.0 ? -1.0 : (x >= 1.0 ? 1.0 : 0.0);
    return x - whole;
}

// DuckEngine::levelAt for a table and 0 <= x <= 1, where floor(x) is 0 or 1 and the floor of
// the table position is its truncation.
inline float levelAtUnit (const float* t, int32_t mask, float x) noexcept
{
    const float f = x >= 1.0f ? x - 1.0f : x;
    const float pos = (float) (mask + 1) * f;
    const int32_t i0 = (int32_t) pos;
    const float frac = pos - (float) i0;
    const int32_t j0 = i0 & mask;
    const int32_t j1 = (j0 + 1) & mask;
    return t[j0] + (t[j1] - t[j0]) * frac;
}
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

void levelDifferences (const float* fastEnv, const float* slowEnv, int n, float* out) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = DuckDynamics::levelDifference (fastEnv[i], slowEnv[i]);
}

void dynamicTargets (const float* levelDifference, int n, float releaseFastCoef, float releaseSlowCoef,
                     float* target, float* releaseCoef) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const float t = DuckDynamics::targetFor (levelDifference[i]);
        target[i] = t;
        releaseCoef[i] = DuckDynamics::releaseCoefficient (t, releaseFastCoef, releaseSlowCoef);
    }
}

void loopLevels (const double* loopPos, int n, float swing, float nudge, const float* table, int32_t mask,
                 float* level, float* displayPhase) noexcept
{
    const double pivot = 0.5 + 0.25 * (double) swing;
    const double rest = 1.0 - pivot;
    const double shift = (double) nudge;

    // Every step of warp, nudge and lookup, one sample after the other but without a chain, so
    // the loop vectorises. At swing 0 both parts of the loop divide by 0.5, which doubling equals.
    const auto run = [&] (auto warp)
    {
        for (int i = 0; i < n; ++i)
        {
            const double w = warp (loopPos[i]);
            level[i] = levelAtUnit (table, mask, (float) fractionNear (shift + w));
        }
        if (displayPhase != nullptr)
            for (int i = 0; i < n; ++i)
                displayPhase[i] = (float) warp (loopPos[i]);
    };

    if (pivot == 0.5)
        run ([] (double p) { return (p < 0.5 ? p : p - 0.5) * 2.0; });
    else
        run ([pivot, rest] (double p) { return p < pivot ? p / pivot : (p - pivot) / rest; });
}

void passLevels (const float* pos, int n, const float* table, int32_t mask, float* level) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const float x = pos[i];
        const float s = levelAtUnit (table, mask, x < 0.0f ? 0.0f : x);
        level[i] = x < 0.0f ? 1.0f : s;
    }
}

void gainTargets (const float* level, int n, float depthFactor, float mix, float* target) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        const float wet = 1.0f - depthFactor * (1.0f - level[i]);
        target[i] = 1.0f - (1.0f - wet) * mix;
    }
}

float smoothGains (const float* target, int n, float gain, float coef, float* out) noexcept
{
    for (int i = 0; i < n; ++i)
    {
        gain = gain + (target[i] - gain) * coef;
        out[i] = gain;
    }
    return gain;
}
} // namespace DuckKernels
