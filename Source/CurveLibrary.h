#pragma once

#include <JuceHeader.h>

#include "dsp/ShapeTable.h"

#include <array>
#include <vector>

// Shape tables: 2048 gain levels (0..1, 1 = untouched) spread evenly over one cycle, read by
// ShapeTable::levelAt.
class CurveLibrary
{
public:
    static constexpr int tableSize = ShapeTable::size;
    static constexpr int tableMask = ShapeTable::mask;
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

    std::vector<Table> shapeTables;
};
