#pragma once

#include <JuceHeader.h>

#include <array>
#include <vector>

// Shape tables: 2048 gain levels (0..1, 1 = untouched) spread evenly over one cycle,
// read with linear interpolation that wraps from the last entry back to the first.
class CurveLibrary
{
public:
    static constexpr int tableSize = 2048;
    static constexpr int tableMask = tableSize - 1;
    using Table = std::array<float, tableSize>;

    struct Pt
    {
        float x; // position in the cycle, 0..1
        float y; // level, 0..1
    };

    struct ShapeDef
    {
        const char* name;
        std::vector<Pt> nodes; // ascending x
    };

    CurveLibrary();

    // The six built-in shapes, built once on first use.
    static const std::vector<ShapeDef>& defs();
    static juce::StringArray shapeNames();

    // Uniform Catmull-Rom spline through the nodes (ascending x). Fewer than two nodes give 1.0 everywhere.
    static void buildCustom (const std::vector<Pt>& nodes, float* table) noexcept;
    // Holds each node's level until the next node (ascending x). No nodes give 1.0 everywhere.
    static void buildStep (const std::vector<Pt>& nodes, float* table) noexcept;

    // Level of a table at cycle position p; only the fractional part of p counts.
    static float read (const float* table, double p) noexcept
    {
        const auto q = (float) (p - std::floor (p));
        const auto s = (float) tableSize * q;
        const auto i = (int) s & tableMask;
        const auto j = (i + 1) & tableMask;
        const auto f = s - std::floor (s);
        return table[i] + (table[j] - table[i]) * f;
    }

    std::vector<Table> shapeTables;
};
