#include "DuckEngine.h"

// Compiled without floating-point trap semantics (see CMakeLists.txt), so that the selects below
// turn into vector blends. No value changes: only the compiler's freedom to evaluate both sides.

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define TANDREL_SSE2 1
#else
 #define TANDREL_SSE2 0
#endif

#if TANDREL_SSE2
// Four lanes of DuckMath and DuckDynamics, operation for operation the same as the scalar forms
// (which other targets vectorise by themselves), so every lane gives the scalar form's bits. The
// compiler would keep NaN-exact blends for every limit; minps and maxps are those limits exactly.
namespace sse
{
inline __m128 set (float v) noexcept { return _mm_set1_ps (v); }
inline __m128 select (__m128 mask, __m128 whenTrue, __m128 whenFalse) noexcept
{
    return _mm_or_ps (_mm_and_ps (mask, whenTrue), _mm_andnot_ps (mask, whenFalse));
}
inline __m128 mulAdd (__m128 a, __m128 x, __m128 b) noexcept { return _mm_add_ps (a, _mm_mul_ps (x, b)); } // a + x * b

inline __m128 log10 (__m128 x) noexcept
{
    const __m128i bits = _mm_castps_si128 (x);
    __m128i e = _mm_sub_epi32 (_mm_srli_epi32 (bits, 23), _mm_set1_epi32 (127));
    __m128i mantissa = _mm_or_si128 (_mm_and_si128 (bits, _mm_set1_epi32 (0x7fffff)), _mm_set1_epi32 (0x3f800000));
    const __m128i above = _mm_cmpgt_epi32 (mantissa, _mm_set1_epi32 (0x3fb504f3)); // all in 0x3f800000..0x3fffffff
    mantissa = _mm_sub_epi32 (mantissa, _mm_and_si128 (above, _mm_set1_epi32 (1 << 23)));
    e = _mm_sub_epi32 (e, above);

    const __m128 f = _mm_sub_ps (_mm_castsi128_ps (mantissa), set (1.0f));
    const __m128 z = _mm_mul_ps (f, f);
    const __m128 z2 = _mm_mul_ps (z, z);
    const __m128 p01 = mulAdd (set (3.3333331174e-1f), f, set (-2.4999993993e-1f));
    const __m128 p23 = mulAdd (set (2.0000714765e-1f), f, set (-1.6668057665e-1f));
    const __m128 p45 = mulAdd (set (1.4249322787e-1f), f, set (-1.2420140846e-1f));
    const __m128 p67 = mulAdd (set (1.1676998740e-1f), f, set (-1.1514610310e-1f));
    const __m128 p = _mm_add_ps (mulAdd (p01, z, p23),
                                 _mm_mul_ps (z2, mulAdd (mulAdd (p45, z, p67), z2, set (7.0376836292e-2f))));
    const __m128 y = _mm_sub_ps (_mm_mul_ps (_mm_mul_ps (p, f), z), _mm_mul_ps (set (0.5f), z));

    const __m128 fe = _mm_cvtepi32_ps (e);
    __m128 r = _mm_mul_ps (_mm_add_ps (f, y), set (7.00731903251827651129e-4f));
    r = _mm_add_ps (r, _mm_mul_ps (y, set (4.3359375e-1f)));
    r = _mm_add_ps (r, _mm_mul_ps (f, set (4.3359375e-1f)));
    r = _mm_add_ps (r, _mm_mul_ps (fe, set (2.48745663981195213739e-4f)));
    r = _mm_add_ps (r, _mm_mul_ps (fe, set (3.0078125e-1f)));
    return r;
}

inline __m128 expNonNegative (__m128 x) noexcept
{
    const __m128i n = _mm_cvttps_epi32 (_mm_add_ps (_mm_mul_ps (x, set (1.44269504088896341f)), set (0.5f)));
    const __m128 fn = _mm_cvtepi32_ps (n);
    x = _mm_sub_ps (x, _mm_mul_ps (fn, set (0.693359375f)));
    x = _mm_sub_ps (x, _mm_mul_ps (fn, set (-2.12194440e-4f)));
    const __m128 z = _mm_mul_ps (x, x);
    const __m128 q0 = mulAdd (set (5.0000001201e-1f), x, set (1.6666665459e-1f));
    const __m128 q1 = mulAdd (set (4.1665795894e-2f), x, set (8.3334519073e-3f));
    const __m128 q2 = mulAdd (set (1.3981999507e-3f), x, set (1.9875691500e-4f));
    const __m128 sum = _mm_add_ps (_mm_add_ps (q0, _mm_mul_ps (z, q1)), _mm_mul_ps (_mm_mul_ps (z, z), q2));
    const __m128 y = _mm_add_ps (_mm_add_ps (_mm_mul_ps (sum, z), x), set (1.0f));
    return _mm_mul_ps (y, _mm_castsi128_ps (_mm_slli_epi32 (_mm_add_epi32 (n, _mm_set1_epi32 (127)), 23)));
}

inline __m128 tanh (__m128 x) noexcept
{
    const __m128 signBit = set (-0.0f);
    const __m128 a = _mm_andnot_ps (signBit, x);

    const __m128 s = _mm_mul_ps (x, x);
    const __m128 s2 = _mm_mul_ps (s, s);
    const __m128 pa = mulAdd (set (-3.33332819422e-1f), s, set (1.33314422036e-1f));
    const __m128 pb = mulAdd (set (-5.37397155531e-2f), s, set (2.06390887954e-2f));
    const __m128 poly = mulAdd (pa, s2, mulAdd (pb, s2, set (-5.70498872745e-3f)));
    const __m128 small = _mm_add_ps (_mm_mul_ps (_mm_mul_ps (poly, s), x), x);

    const __m128 clamped = _mm_min_ps (a, set (10.0f)); // a < 10 ? a : 10
    const __m128 e = expNonNegative (_mm_add_ps (clamped, clamped));
    const __m128 big = _mm_sub_ps (set (1.0f), _mm_div_ps (set (2.0f), _mm_add_ps (e, set (1.0f))));
    const __m128 signedBig = select (_mm_cmplt_ps (x, _mm_setzero_ps()), _mm_xor_ps (big, signBit), big);
    return select (_mm_cmpge_ps (a, set (0.625f)), signedBig, small);
}

inline __m128 levelDifference (__m128 fastEnv, __m128 slowEnv) noexcept
{
    const __m128 floor = set (0.0001f);
    __m128 r = _mm_max_ps (_mm_div_ps (fastEnv, slowEnv), floor); // r > 0.0001 ? r : 0.0001
    r = select (_mm_cmpgt_ps (slowEnv, floor), r, set (1.0f));
    return _mm_mul_ps (_mm_mul_ps (log10 (r), set (20.0f)), set (0.11111111f));
}

inline __m128 target (__m128 levelDifference) noexcept
{
    const __m128 t = _mm_add_ps (set (1.0f), _mm_mul_ps (set (0.55f), tanh (levelDifference)));
    return _mm_min_ps (t, set (1.3f));
}

inline __m128 releaseCoefficient (__m128 target, __m128 fastCoef, __m128 span) noexcept
{
    __m128 q = _mm_mul_ps (_mm_sub_ps (set (1.0f), target), set (2.5f));
    q = _mm_min_ps (q, set (1.0f));
    q = _mm_max_ps (q, _mm_setzero_ps());
    return _mm_add_ps (fastCoef, _mm_mul_ps (span, q));
}
} // namespace sse

 #if defined(__GNUC__) && defined(__x86_64__)
  #include <immintrin.h>
  #define TANDREL_WIDE 1
  #define TANDREL_AVX2 __attribute__ ((target ("avx2")))
// The same operations eight lanes at a time, for processors that have AVX2 (no FMA: every product
// and sum still rounds on its own). Chosen at run time; each lane gives the scalar form's bits.
namespace avx2
{
TANDREL_AVX2 inline __m256 set (float v) noexcept { return _mm256_set1_ps (v); }
TANDREL_AVX2 inline __m256 select (__m256 mask, __m256 whenTrue, __m256 whenFalse) noexcept
{
    return _mm256_or_ps (_mm256_and_ps (mask, whenTrue), _mm256_andnot_ps (mask, whenFalse));
}
TANDREL_AVX2 inline __m256 mulAdd (__m256 a, __m256 x, __m256 b) noexcept { return _mm256_add_ps (a, _mm256_mul_ps (x, b)); } // a + x * b

TANDREL_AVX2 inline __m256 log10 (__m256 x) noexcept
{
    const __m256i bits = _mm256_castps_si256 (x);
    __m256i e = _mm256_sub_epi32 (_mm256_srli_epi32 (bits, 23), _mm256_set1_epi32 (127));
    __m256i mantissa = _mm256_or_si256 (_mm256_and_si256 (bits, _mm256_set1_epi32 (0x7fffff)), _mm256_set1_epi32 (0x3f800000));
    const __m256i above = _mm256_cmpgt_epi32 (mantissa, _mm256_set1_epi32 (0x3fb504f3)); // all in 0x3f800000..0x3fffffff
    mantissa = _mm256_sub_epi32 (mantissa, _mm256_and_si256 (above, _mm256_set1_epi32 (1 << 23)));
    e = _mm256_sub_epi32 (e, above);

    const __m256 f = _mm256_sub_ps (_mm256_castsi256_ps (mantissa), set (1.0f));
    const __m256 z = _mm256_mul_ps (f, f);
    const __m256 z2 = _mm256_mul_ps (z, z);
    const __m256 p01 = mulAdd (set (3.3333331174e-1f), f, set (-2.4999993993e-1f));
    const __m256 p23 = mulAdd (set (2.0000714765e-1f), f, set (-1.6668057665e-1f));
    const __m256 p45 = mulAdd (set (1.4249322787e-1f), f, set (-1.2420140846e-1f));
    const __m256 p67 = mulAdd (set (1.1676998740e-1f), f, set (-1.1514610310e-1f));
    const __m256 p = _mm256_add_ps (mulAdd (p01, z, p23),
                                 _mm256_mul_ps (z2, mulAdd (mulAdd (p45, z, p67), z2, set (7.0376836292e-2f))));
    const __m256 y = _mm256_sub_ps (_mm256_mul_ps (_mm256_mul_ps (p, f), z), _mm256_mul_ps (set (0.5f), z));

    const __m256 fe = _mm256_cvtepi32_ps (e);
    __m256 r = _mm256_mul_ps (_mm256_add_ps (f, y), set (7.00731903251827651129e-4f));
    r = _mm256_add_ps (r, _mm256_mul_ps (y, set (4.3359375e-1f)));
    r = _mm256_add_ps (r, _mm256_mul_ps (f, set (4.3359375e-1f)));
    r = _mm256_add_ps (r, _mm256_mul_ps (fe, set (2.48745663981195213739e-4f)));
    r = _mm256_add_ps (r, _mm256_mul_ps (fe, set (3.0078125e-1f)));
    return r;
}

TANDREL_AVX2 inline __m256 expNonNegative (__m256 x) noexcept
{
    const __m256i n = _mm256_cvttps_epi32 (_mm256_add_ps (_mm256_mul_ps (x, set (1.44269504088896341f)), set (0.5f)));
    const __m256 fn = _mm256_cvtepi32_ps (n);
    x = _mm256_sub_ps (x, _mm256_mul_ps (fn, set (0.693359375f)));
    x = _mm256_sub_ps (x, _mm256_mul_ps (fn, set (-2.12194440e-4f)));
    const __m256 z = _mm256_mul_ps (x, x);
    const __m256 q0 = mulAdd (set (5.0000001201e-1f), x, set (1.6666665459e-1f));
    const __m256 q1 = mulAdd (set (4.1665795894e-2f), x, set (8.3334519073e-3f));
    const __m256 q2 = mulAdd (set (1.3981999507e-3f), x, set (1.9875691500e-4f));
    const __m256 sum = _mm256_add_ps (_mm256_add_ps (q0, _mm256_mul_ps (z, q1)), _mm256_mul_ps (_mm256_mul_ps (z, z), q2));
    const __m256 y = _mm256_add_ps (_mm256_add_ps (_mm256_mul_ps (sum, z), x), set (1.0f));
    return _mm256_mul_ps (y, _mm256_castsi256_ps (_mm256_slli_epi32 (_mm256_add_epi32 (n, _mm256_set1_epi32 (127)), 23)));
}

TANDREL_AVX2 inline __m256 tanh (__m256 x) noexcept
{
    const __m256 signBit = set (-0.0f);
    const __m256 a = _mm256_andnot_ps (signBit, x);

    const __m256 s = _mm256_mul_ps (x, x);
    const __m256 s2 = _mm256_mul_ps (s, s);
    const __m256 pa = mulAdd (set (-3.33332819422e-1f), s, set (1.33314422036e-1f));
    const __m256 pb = mulAdd (set (-5.37397155531e-2f), s, set (2.06390887954e-2f));
    const __m256 poly = mulAdd (pa, s2, mulAdd (pb, s2, set (-5.70498872745e-3f)));
    const __m256 small = _mm256_add_ps (_mm256_mul_ps (_mm256_mul_ps (poly, s), x), x);

    const __m256 clamped = _mm256_min_ps (a, set (10.0f)); // a < 10 ? a : 10
    const __m256 e = expNonNegative (_mm256_add_ps (clamped, clamped));
    const __m256 big = _mm256_sub_ps (set (1.0f), _mm256_div_ps (set (2.0f), _mm256_add_ps (e, set (1.0f))));
    const __m256 signedBig = select (_mm256_cmp_ps (x, _mm256_setzero_ps(), _CMP_LT_OS), _mm256_xor_ps (big, signBit), big);
    return select (_mm256_cmp_ps (a, set (0.625f), _CMP_GE_OS), signedBig, small);
}

TANDREL_AVX2 inline __m256 levelDifference (__m256 fastEnv, __m256 slowEnv) noexcept
{
    const __m256 floor = set (0.0001f);
    __m256 r = _mm256_max_ps (_mm256_div_ps (fastEnv, slowEnv), floor); // r > 0.0001 ? r : 0.0001
    r = select (_mm256_cmp_ps (slowEnv, floor, _CMP_GT_OS), r, set (1.0f));
    return _mm256_mul_ps (_mm256_mul_ps (log10 (r), set (20.0f)), set (0.11111111f));
}

TANDREL_AVX2 inline __m256 target (__m256 levelDifference) noexcept
{
    const __m256 t = _mm256_add_ps (set (1.0f), _mm256_mul_ps (set (0.55f), tanh (levelDifference)));
    return _mm256_min_ps (t, set (1.3f));
}

TANDREL_AVX2 inline __m256 releaseCoefficient (__m256 target, __m256 fastCoef, __m256 span) noexcept
{
    __m256 q = _mm256_mul_ps (_mm256_sub_ps (set (1.0f), target), set (2.5f));
    q = _mm256_min_ps (q, set (1.0f));
    q = _mm256_max_ps (q, _mm256_setzero_ps());
    return _mm256_add_ps (fastCoef, _mm256_mul_ps (span, q));
}
} // namespace avx2

namespace avx2
{
TANDREL_AVX2 void levelDifferences (const float* fastEnv, const float* slowEnv, int n, float* out) noexcept
{
    for (int i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps (out + i, levelDifference (_mm256_loadu_ps (fastEnv + i), _mm256_loadu_ps (slowEnv + i)));
}

TANDREL_AVX2 void dynamicTargets (const float* levelDifference, int n, float releaseFastCoef, float releaseSlowCoef,
                                  float* target, float* releaseCoef) noexcept
{
    const __m256 fastCoef = _mm256_set1_ps (releaseFastCoef), span = _mm256_set1_ps (releaseSlowCoef - releaseFastCoef);
    for (int i = 0; i + 8 <= n; i += 8)
    {
        const __m256 t = avx2::target (_mm256_loadu_ps (levelDifference + i));
        _mm256_storeu_ps (target + i, t);
        _mm256_storeu_ps (releaseCoef + i, releaseCoefficient (t, fastCoef, span));
    }
}
} // namespace avx2

namespace
{
bool detectWide() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
}

const bool haveWide = detectWide();
bool wideAllowed = true;
} // namespace
 #else
  #define TANDREL_WIDE 0
 #endif
#endif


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

bool useWideKernels (bool allowed) noexcept
{
#if TANDREL_SSE2 && TANDREL_WIDE
    wideAllowed = allowed;
    return haveWide && allowed;
#else
    (void) allowed;
    return false;
#endif
}

void levelDifferences (const float* fastEnv, const float* slowEnv, int n, float* out) noexcept
{
    int i = 0;
#if TANDREL_SSE2
 #if TANDREL_WIDE
    if (haveWide && wideAllowed)
    {
        avx2::levelDifferences (fastEnv, slowEnv, n, out);
        i = n & ~7;
    }
 #endif
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps (out + i, sse::levelDifference (_mm_loadu_ps (fastEnv + i), _mm_loadu_ps (slowEnv + i)));
#endif
    for (; i < n; ++i)
        out[i] = DuckDynamics::levelDifference (fastEnv[i], slowEnv[i]);
}

void dynamicTargets (const float* levelDifference, int n, float releaseFastCoef, float releaseSlowCoef,
                     float* target, float* releaseCoef) noexcept
{
    int i = 0;
#if TANDREL_SSE2
 #if TANDREL_WIDE
    if (haveWide && wideAllowed)
    {
        avx2::dynamicTargets (levelDifference, n, releaseFastCoef, releaseSlowCoef, target, releaseCoef);
        i = n & ~7;
    }
 #endif
    const __m128 fastCoef = _mm_set1_ps (releaseFastCoef), span = _mm_set1_ps (releaseSlowCoef - releaseFastCoef);
    for (; i + 4 <= n; i += 4)
    {
        const __m128 t = sse::target (_mm_loadu_ps (levelDifference + i));
        _mm_storeu_ps (target + i, t);
        _mm_storeu_ps (releaseCoef + i, sse::releaseCoefficient (t, fastCoef, span));
    }
#endif
    for (; i < n; ++i)
    {
        const float t = DuckDynamics::targetFor (levelDifference[i]);
        target[i] = t;
        releaseCoef[i] = DuckDynamics::releaseCoefficient (t, releaseFastCoef, releaseSlowCoef);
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
