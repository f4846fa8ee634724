#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// The dynamic detector's targets computed one value at a time, operation for operation as the
// engine's vector kernels compute them in every lane (Source/DuckKernelBody.h). The tests hold
// the kernels to these bits at every width, and these to the exact functions.
namespace ReferenceDynamics
{
template <typename To, typename From>
inline To bitCast (From from) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To to;
    std::memcpy (&to, &from, sizeof (To));
    return to;
}

// Base-10 logarithm of a positive, finite, normal x.
inline float log10 (float x) noexcept
{
    // x = 2^e * m with m in [sqrt(1/2), sqrt(2)), then a polynomial in f = m - 1.
    const uint32_t bits = bitCast<uint32_t> (x);
    int32_t e = (int32_t) (bits >> 23) - 127;
    uint32_t mantissa = (bits & 0x7fffffu) | 0x3f800000u;
    const int32_t above = mantissa > 0x3fb504f3u ? 1 : 0;
    mantissa -= (uint32_t) above << 23;
    e += above;

    const float f = bitCast<float> (mantissa) - 1.0f;
    const float z = f * f;
    const float z2 = z * z;
    const float p01 = 3.3333331174e-1f + f * -2.4999993993e-1f;
    const float p23 = 2.0000714765e-1f + f * -1.6668057665e-1f;
    const float p45 = 1.4249322787e-1f + f * -1.2420140846e-1f;
    const float p67 = 1.1676998740e-1f + f * -1.1514610310e-1f;
    const float p = (p01 + z * p23) + z2 * ((p45 + z * p67) + z2 * 7.0376836292e-2f);
    const float y = p * f * z - 0.5f * z; // ln(1 + f) - f

    // log10(x) = (f + y) log10(e) + e log10(2), with both constants split for accuracy.
    const float fe = (float) e;
    float r = (f + y) * 7.00731903251827651129e-4f;
    r += y * 4.3359375e-1f;
    r += f * 4.3359375e-1f;
    r += fe * 2.48745663981195213739e-4f;
    r += fe * 3.0078125e-1f;
    return r;
}

// e^x for 0 <= x <= 88.
inline float expNonNegative (float x) noexcept
{
    const int32_t n = (int32_t) (x * 1.44269504088896341f + 0.5f); // round(x / ln 2)
    const float fn = (float) n;
    x -= fn * 0.693359375f;
    x -= fn * -2.12194440e-4f;
    const float z = x * x;
    const float q0 = 5.0000001201e-1f + x * 1.6666665459e-1f;
    const float q1 = 4.1665795894e-2f + x * 8.3334519073e-3f;
    const float q2 = 1.3981999507e-3f + x * 1.9875691500e-4f;
    const float y = (q0 + z * q1 + z * z * q2) * z + x + 1.0f;
    return y * bitCast<float> ((uint32_t) (n + 127) << 23);
}

inline float tanh (float x) noexcept
{
    const float a = std::fabs (x);

    // Below 0.625: an odd polynomial.
    const float s = x * x;
    const float s2 = s * s;
    const float pa = -3.33332819422e-1f + s * 1.33314422036e-1f;
    const float pb = -5.37397155531e-2f + s * 2.06390887954e-2f;
    const float small = (pa + s2 * (pb + s2 * -5.70498872745e-3f)) * s * x + x;

    // From 0.625: 1 - 2 / (e^2a + 1); beyond 10 that is 1 in single precision.
    const float clamped = a < 10.0f ? a : 10.0f;
    const float big = 1.0f - 2.0f / (expNonNegative (clamped + clamped) + 1.0f);
    const float signedBig = x < 0.0f ? -big : big;
    return a >= 0.625f ? signedBig : small;
}

// Level difference of the fast over the slow envelope in decibels divided by 9, or 0 in silence
// (a slow envelope of 0.0001 or less).
inline float levelDifference (float fastEnv, float slowEnv) noexcept
{
    float r = fastEnv / slowEnv;
    r = r > 0.0001f ? r : 0.0001f; // at least 0.0001 (-80 dB)
    r = slowEnv > 0.0001f ? r : 1.0f;
    return log10 (r) * 20.0f * 0.11111111f;
}

// Target of the dynamic depth factor for a level difference y: 1 + 0.55 tanh(y) limited to
// 0.35..1.3. Silence (y = 0) gives exactly 1, and as tanh never falls below -1 the target never
// falls below 0.45, so the lower limit never acts.
inline float targetFor (float y) noexcept
{
    const float t = 1.0f + 0.55f * tanh (y);
    return t < 1.3f ? t : 1.3f;
}

inline float target (float fastEnv, float slowEnv) noexcept
{
    return targetFor (levelDifference (fastEnv, slowEnv));
}

// Smoothing coefficient of a falling depth factor: from the 60 ms coefficient at a target of 1
// or more to the 420 ms one at 0.6 or less.
inline float releaseCoefficient (float target, float fastCoef, float slowCoef) noexcept
{
    float q = (1.0f - target) * 2.5f;
    q = q < 1.0f ? q : 1.0f;
    q = q > 0.0f ? q : 0.0f;
    return fastCoef + (slowCoef - fastCoef) * q;
}
} // namespace ReferenceDynamics
