#pragma once

// The gain engine's vector kernels, written once over a lane count. Each DuckKernels<lanes>*.cpp
// defines DUCK_KERNEL_LANES and DUCK_KERNEL_NAME, includes this and is compiled for its own
// instruction set (four lanes for every processor, eight with AVX2, eight with AVX-512's 32
// registers); it hands out its entry points as a DuckKernels::Set.
//
// The logarithm and tanh are the project's own rather than the C library's, so that every
// platform computes the same values; both stay within two units in the last place of the exact
// result. Every lane performs the same operations in the same order and precision, so every width
// gives the same bits (the tests hold every form to a one-value-at-a-time form of these
// operations, and that form to the exact functions). Nothing here may call an
// inline function of another header: each includer compiles for a different instruction set,
// and a shared out-of-line copy could be picked for a processor that lacks it. Everything here
// has internal linkage for the same reason. (The processor's intrinsics are the exception: they
// are always inlined and have no out-of-line copies. So is the table-reading rule of
// dsp/ShapeTable.h: instantiated with this file's own Lanes type, it has internal linkage too.)

#include "DuckKernelSet.h"
#include "dsp/ShapeTable.h"

#include <cstdint>

#if ! defined(DUCK_KERNEL_LANES) || ! defined(DUCK_KERNEL_NAME)
 #error "define DUCK_KERNEL_LANES (4 or 8) and DUCK_KERNEL_NAME before including this"
#endif

#if defined(__SSE__) || defined(__AVX__)
 #include <immintrin.h> // its functions are inlined into every caller and have no shared copies
#endif
#if DUCK_KERNEL_LANES == 8 && defined(__AVX2__)
 #define DUCK_LANES_GATHER 1
#endif

namespace
{

// Every helper is inlined into the loops that use it, so that the lanes stay in registers.
#define DUCK_LANES_INLINE inline __attribute__ ((always_inline))

constexpr int N = DUCK_KERNEL_LANES;
typedef float F __attribute__ ((vector_size (4 * N)));
typedef int32_t I __attribute__ ((vector_size (4 * N)));
// Doubles come in halves of N lanes, one register each.
typedef double D __attribute__ ((vector_size (4 * N)));
typedef int64_t L __attribute__ ((vector_size (4 * N)));
typedef float H __attribute__ ((vector_size (2 * N)));

DUCK_LANES_INLINE F load (const float* p) noexcept
{
    F v;
    __builtin_memcpy (&v, p, sizeof (F));
    return v;
}

DUCK_LANES_INLINE void store (float* p, F v) noexcept { __builtin_memcpy (p, &v, sizeof (F)); }

DUCK_LANES_INLINE D loadDouble (const double* p) noexcept
{
    D v;
    __builtin_memcpy (&v, p, sizeof (D));
    return v;
}

DUCK_LANES_INLINE F splat (float x) noexcept { return F {} + x; }
DUCK_LANES_INLINE F select (I mask, F whenTrue, F whenFalse) noexcept { return mask ? whenTrue : whenFalse; }
DUCK_LANES_INLINE D select (L mask, D whenTrue, D whenFalse) noexcept { return mask ? whenTrue : whenFalse; }
DUCK_LANES_INLINE I bits (F v) noexcept { return (I) v; }
DUCK_LANES_INLINE F fromBits (I v) noexcept { return (F) v; }
DUCK_LANES_INLINE F toFloat (I v) noexcept { return __builtin_convertvector (v, F); }
DUCK_LANES_INLINE I truncate (F v) noexcept { return __builtin_convertvector (v, I); }
DUCK_LANES_INLINE F toFloat (D low, D high) noexcept
{
    const H a = __builtin_convertvector (low, H), b = __builtin_convertvector (high, H);
#if DUCK_KERNEL_LANES == 8
    return __builtin_shufflevector (a, b, 0, 1, 2, 3, 4, 5, 6, 7);
#else
    return __builtin_shufflevector (a, b, 0, 1, 2, 3);
#endif
}

// The table's value at each lane's index.
DUCK_LANES_INLINE F gather (const float* table, I index) noexcept
{
#ifdef DUCK_LANES_GATHER
    return (F) _mm256_i32gather_ps (table, (__m256i) index, 4);
#else
    F v {};
    for (int lane = 0; lane < N; ++lane)
        v[lane] = table[index[lane]];
    return v;
#endif
}

// Base-10 logarithm of positive, finite, normal values: x = 2^e * m with m in [sqrt(1/2), sqrt(2)),
// then a polynomial in f = m - 1.
DUCK_LANES_INLINE F log10 (F x) noexcept
{
    I e = (bits (x) >> 23) - 127; // the sign bit is clear, so the shift brings in zeros
    I mantissa = (bits (x) & 0x7fffff) | 0x3f800000;
    const I above = mantissa > 0x3fb504f3; // -1 where above, all values in 0x3f800000..0x3fffffff
    mantissa -= above & (1 << 23);
    e -= above;

    const F f = fromBits (mantissa) - 1.0f;
    const F z = f * f;
    const F z2 = z * z;
    const F p01 = 3.3333331174e-1f + f * -2.4999993993e-1f;
    const F p23 = 2.0000714765e-1f + f * -1.6668057665e-1f;
    const F p45 = 1.4249322787e-1f + f * -1.2420140846e-1f;
    const F p67 = 1.1676998740e-1f + f * -1.1514610310e-1f;
    const F p = (p01 + z * p23) + z2 * ((p45 + z * p67) + z2 * 7.0376836292e-2f);
    const F y = p * f * z - 0.5f * z;

    const F fe = toFloat (e);
    F r = (f + y) * 7.00731903251827651129e-4f;
    r += y * 4.3359375e-1f;
    r += f * 4.3359375e-1f;
    r += fe * 2.48745663981195213739e-4f;
    r += fe * 3.0078125e-1f;
    return r;
}

// e^x for 0 <= x <= 88.
DUCK_LANES_INLINE F expNonNegative (F x) noexcept
{
    const I n = truncate (x * 1.44269504088896341f + 0.5f);
    const F fn = toFloat (n);
    x -= fn * 0.693359375f;
    x -= fn * -2.12194440e-4f;
    const F z = x * x;
    const F q0 = 5.0000001201e-1f + x * 1.6666665459e-1f;
    const F q1 = 4.1665795894e-2f + x * 8.3334519073e-3f;
    const F q2 = 1.3981999507e-3f + x * 1.9875691500e-4f;
    const F y = (q0 + z * q1 + z * z * q2) * z + x + 1.0f;
    return y * fromBits ((n + 127) << 23);
}

// tanh below 0.625 in magnitude: an odd polynomial.
DUCK_LANES_INLINE F tanhSmall (F x) noexcept
{
    const F s = x * x;
    const F s2 = s * s;
    const F pa = -3.33332819422e-1f + s * 1.33314422036e-1f;
    const F pb = -5.37397155531e-2f + s * 2.06390887954e-2f;
    return (pa + s2 * (pb + s2 * -5.70498872745e-3f)) * s * x + x;
}

DUCK_LANES_INLINE F magnitude (F x) noexcept { return fromBits (bits (x) & 0x7fffffff); }

// tanh: the polynomial below 0.625, else 1 - 2 / (e^2|x| + 1) (1 beyond 10).
DUCK_LANES_INLINE F tanh (F x) noexcept
{
    const F a = magnitude (x);
    const F clamped = select (a < 10.0f, a, splat (10.0f));
    const F big = 1.0f - 2.0f / (expNonNegative (clamped + clamped) + 1.0f);
    const F signedBig = select (x < 0.0f, -big, big);
    return select (a >= 0.625f, signedBig, tanhSmall (x));
}

// True when the mask is set in every lane.
DUCK_LANES_INLINE bool everyLane (I mask) noexcept
{
#if DUCK_KERNEL_LANES == 8 && defined(__AVX__)
    return _mm256_movemask_ps ((__m256) mask) == 0xff;
#elif DUCK_KERNEL_LANES == 4 && defined(__SSE__)
    return _mm_movemask_ps ((__m128) mask) == 0xf;
#else
    bool every = true;
    for (int lane = 0; lane < N; ++lane)
        every = every && mask[lane] != 0;
    return every;
#endif
}

// Level difference of the fast over the slow envelope in decibels divided by 9, or 0 in silence
// (a slow envelope of 0.0001 or less); the ratio is held at 0.0001 (-80 dB) at least.
DUCK_LANES_INLINE F levelDifference (F fastEnv, F slowEnv) noexcept
{
    F r = fastEnv / slowEnv;
    r = select (r > 0.0001f, r, splat (0.0001f));
    r = select (slowEnv > 0.0001f, r, splat (1.0f));
    return log10 (r) * 20.0f * 0.11111111f;
}

// Target of the dynamic depth factor for tanh of the level difference: 1 + 0.55 tanh(y) limited
// to 0.35..1.3. As tanh never falls below -1 the target never falls below 0.45, so the lower limit
// never acts.
DUCK_LANES_INLINE F targetFor (F tanhOfY) noexcept
{
    const F t = 1.0f + 0.55f * tanhOfY;
    return select (t < 1.3f, t, splat (1.3f));
}

// Smoothing coefficient of a falling depth factor: from the 60 ms coefficient at a target of 1
// or more to the 420 ms one at 0.6 or less.
DUCK_LANES_INLINE F releaseCoefficient (F target, float fastCoef, float slowCoef) noexcept
{
    F q = (1.0f - target) * 2.5f;
    q = select (q < 1.0f, q, splat (1.0f));
    q = select (q > 0.0f, q, splat (0.0f));
    return fastCoef + (slowCoef - fastCoef) * q;
}

// Each value is one long chain of dependent operations, so K vectors go through each step
// together: the processor then always has independent work while one waits for the step before.
constexpr int K = 4;

template <int vectors>
DUCK_LANES_INLINE void targetsOf (const float* fastEnv, const float* slowEnv, float releaseFast, float releaseSlow,
                                  float* target, float* release) noexcept
{
    F y[(unsigned) vectors], t[(unsigned) vectors];
    bool allSmall = true;
    for (int j = 0; j < vectors; ++j)
    {
        y[j] = levelDifference (load (fastEnv + j * N), load (slowEnv + j * N));
        allSmall = allSmall && everyLane (magnitude (y[j]) < 0.625f);
    }
    // Envelopes move slowly, so level differences mostly stay on one side of tanh's two forms for
    // many samples: then only that form is computed.
    if (allSmall)
        for (int j = 0; j < vectors; ++j)
            t[j] = targetFor (tanhSmall (y[j]));
    else
        for (int j = 0; j < vectors; ++j)
            t[j] = targetFor (tanh (y[j]));
    for (int j = 0; j < vectors; ++j)
    {
        store (target + j * N, t[j]);
        store (release + j * N, releaseCoefficient (t[j], releaseFast, releaseSlow));
    }
}

void dynamicTargets (const float* fastEnv, const float* slowEnv, int n, float releaseFast, float releaseSlow,
                     float* target, float* release) noexcept
{
    int i = 0;
    for (; i + K * N <= n; i += K * N)
        targetsOf<K> (fastEnv + i, slowEnv + i, releaseFast, releaseSlow, target + i, release + i);
    for (; i + N <= n; i += N)
        targetsOf<1> (fastEnv + i, slowEnv + i, releaseFast, releaseSlow, target + i, release + i);

    // The last few samples go through one vector whose unused lanes hold silence.
    if (const int rest = n - i; rest > 0)
    {
        float fast[N] {}, slow[N] {}, t[N], r[N];
        __builtin_memcpy (fast, fastEnv + i, sizeof (float) * (unsigned) rest);
        __builtin_memcpy (slow, slowEnv + i, sizeof (float) * (unsigned) rest);
        targetsOf<1> (fast, slow, releaseFast, releaseSlow, t, r);
        __builtin_memcpy (target + i, t, sizeof (float) * (unsigned) rest);
        __builtin_memcpy (release + i, r, sizeof (float) * (unsigned) rest);
    }
}

// The table's values at each lane's index and at the index after it (0 after the last).
DUCK_LANES_INLINE void neighbours (const float* table, int32_t mask, I index, F& at, F& after) noexcept
{
#ifdef DUCK_LANES_GATHER
    // Neighbouring samples mostly read neighbouring entries: when every lane's index lies within
    // six of the first lane's, one load of eight entries serves them all.
    const int32_t base = index[0];
    const I offset = index - base;
    const I limited = (I) _mm256_min_epu32 ((__m256i) offset, _mm256_set1_epi32 (6));
    if (base <= mask - 7 && everyLane (offset == limited))
    {
        const __m256 window = _mm256_loadu_ps (table + base);
        at = (F) _mm256_permutevar8x32_ps (window, (__m256i) offset);
        after = (F) _mm256_permutevar8x32_ps (window, (__m256i) (offset + 1));
        return;
    }
#endif
    at = gather (table, index);
    after = gather (table, (index + 1) & mask);
}

// The table-reading rule over lanes (neighbours fetches an entry and the one after it).
struct Lanes
{
    static DUCK_LANES_INLINE I truncate (F v) noexcept { return ::truncate (v); }
    static DUCK_LANES_INLINE F toFloat (I v) noexcept { return ::toFloat (v); }
    static DUCK_LANES_INLINE void neighbours (const float* table, int32_t mask, I index, F& at, F& after) noexcept
    {
        ::neighbours (table, mask, index, at, after);
    }
};

// A loop position warped by swing (at a pivot of 0.5 both halves divide by 0.5, which doubling
// equals); nudge then shifts it within [-1, 2), and fractionNear brings it back into [0, 1).
template <bool halfPivot>
DUCK_LANES_INLINE D warped (D p, const DuckKernels::LoopWarp& warp) noexcept
{
    if constexpr (halfPivot)
        return select (p < 0.5, p, p - 0.5) * 2.0;
    else
        return select (p < warp.pivot, p / warp.pivot, (p - warp.pivot) / warp.pivotRest);
}

DUCK_LANES_INLINE D fractionNear (D x) noexcept
{
    return x - select (x < 0.0, D {} - 1.0, select (x >= 1.0, D {} + 1.0, D {}));
}

template <bool halfPivot>
DUCK_LANES_INLINE void loopLevelsOf (const double* loopPos, const DuckKernels::LoopWarp& warp, const float* table,
                                     int32_t mask, float* level, float* phase) noexcept
{
    const D w0 = warped<halfPivot> (loadDouble (loopPos), warp);
    const D w1 = warped<halfPivot> (loadDouble (loopPos + N / 2), warp);
    const F x = toFloat (fractionNear (warp.shift + w0), fractionNear (warp.shift + w1));
    store (level, table != nullptr ? ShapeTable::readingRule<Lanes> (table, mask, x) : splat (1.0f));
    if (phase != nullptr)
        store (phase, toFloat (w0, w1));
}

template <bool halfPivot>
void loopLevelsAt (const double* loopPos, int n, const DuckKernels::LoopWarp& warp, const float* table, int32_t mask,
                   float* level, float* phase) noexcept
{
    int i = 0;
    for (; i + N <= n; i += N)
        loopLevelsOf<halfPivot> (loopPos + i, warp, table, mask, level + i, phase != nullptr ? phase + i : nullptr);

    if (const int rest = n - i; rest > 0)
    {
        double p[N] {};
        float l[N], w[N];
        __builtin_memcpy (p, loopPos + i, sizeof (double) * (unsigned) rest);
        loopLevelsOf<halfPivot> (p, warp, table, mask, l, w);
        __builtin_memcpy (level + i, l, sizeof (float) * (unsigned) rest);
        if (phase != nullptr)
            __builtin_memcpy (phase + i, w, sizeof (float) * (unsigned) rest);
    }
}

void loopLevels (const double* loopPos, int n, const DuckKernels::LoopWarp& warp, const float* table, int32_t mask,
                 float* level, float* phase) noexcept
{
    // The pivot without swing is set to exactly 0.5, not computed: an exact comparison.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfloat-equal"
    if (warp.pivot == 0.5)
        loopLevelsAt<true> (loopPos, n, warp, table, mask, level, phase);
    else
        loopLevelsAt<false> (loopPos, n, warp, table, mask, level, phase);
#pragma GCC diagnostic pop
}

void peak (const float* const* channels, int numChannels, int start, int n, float* out) noexcept
{
    int i = 0;
    for (; i + N <= n; i += N)
    {
        F m {};
        for (int c = 0; c < numChannels; ++c)
        {
            const F a = magnitude (load (channels[c] + start + i));
            m = select (m < a, a, m);
        }
        store (out + i, m);
    }
    for (; i < n; ++i)
    {
        float m = 0.0f;
        for (int c = 0; c < numChannels; ++c)
        {
            const float a = __builtin_fabsf (channels[c][start + i]);
            m = m < a ? a : m;
        }
        out[i] = m;
    }
}

void multiply (float* out, const float* in, const float* gains, int n) noexcept
{
    int i = 0;
    for (; i + N <= n; i += N)
        store (out + i, load (in + i) * load (gains + i));
    for (; i < n; ++i)
        out[i] = in[i] * gains[i];
}

constexpr DuckKernels::Set kernelSet { N, DUCK_KERNEL_NAME, &dynamicTargets, &peak, &multiply, &loopLevels };
} // namespace
