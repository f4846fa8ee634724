#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

// Reading a shape table: 2048 levels over one cycle, entry i at position i / 2048, read with
// linear interpolation that wraps from the last entry back to the first.
namespace ShapeTable
{
constexpr int32_t size = 2048;
constexpr int32_t mask = size - 1;

// The reading rule at a fraction of the cycle 0 <= f <= 1 (1 reads as 0, through the mask), for
// one value or a vector of lanes, in single precision. The table position's floor is its
// truncation. Lanes supplies the lane type's conversions and the fetch of an entry and the one
// after it: truncate (F) -> I, toFloat (I) -> F and neighbours (table, mask, I index, F& at,
// F& after). The vector kernels pass a Lanes type of their own translation unit, which gives
// each instruction set its own copy of this.
template <typename Lanes, typename F>
inline __attribute__ ((always_inline)) F readingRule (const float* table, int32_t tableMask, F f) noexcept
{
    const F pos = (float) (tableMask + 1) * f;
    const auto i0 = Lanes::truncate (pos);
    const F frac = pos - Lanes::toFloat (i0);
    F at, after;
    Lanes::neighbours (table, tableMask, i0 & tableMask, at, after);
    return at + (after - at) * frac;
}

struct ScalarLanes
{
    static int32_t truncate (float v) noexcept { return (int32_t) v; }
    static float toFloat (int32_t v) noexcept { return (float) v; }
    static void neighbours (const float* table, int32_t tableMask, int32_t i, float& at, float& after) noexcept
    {
        at = table[i];
        after = table[(i + 1) & tableMask];
    }
};

// Level at a fraction of the cycle 0 <= f <= 1, without the floor that levelAt needs.
inline float levelOfFraction (const float* table, float f) noexcept
{
    return readingRule<ScalarLanes> (table, mask, f);
}

// Level at cycle position p; only its fractional part counts (-0.25 reads as 0.75). The fraction
// is taken in p's own precision, float or double, and rounded to float once: a double position
// that float cannot hold reads differently from its float rounding.
template <typename Position>
inline float levelAt (const float* table, Position p) noexcept
{
    static_assert (std::is_same_v<Position, float> || std::is_same_v<Position, double>);
    return levelOfFraction (table, (float) (p - std::floor (p)));
}
} // namespace ShapeTable
