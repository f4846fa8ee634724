/*
 * Checks the curve builders and table reads against hand-worked entries. Node lists become
 * 2048-entry tables through the smooth or step builder, and each case names runs of entries that
 * must hold a level, entry i standing for position i/2048. The wrapping read and the in-cycle read
 * of ShapeTable must give the same bits. The built-in shapes are checked by their names, their
 * node lists and the runs that tell them apart.
 */
#include "CurveLibrary.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace
{
using Nodes = std::vector<CurveLibrary::Pt>;
using Table = CurveLibrary::Table;

Table buildSmooth (const Nodes& nodes)
{
    Table t;
    // The table starts at -1, outside the 0..1 the cases expect, so an entry the builder leaves
    // unwritten fails its run.
    t.fill (-1.0f);
    CurveLibrary::buildCustom (nodes, t.data());
    return t;
}

Table buildStep (const Nodes& nodes)
{
    Table t;
    t.fill (-1.0f);
    CurveLibrary::buildStep (nodes, t.data());
    return t;
}

// Every entry in [first, last] equals the level, within single-precision rounding.
void expectRun (const Table& t, int first, int last, float level, const char* what)
{
    // ASSERT_NEAR returns from this helper only, so a run stops at its first bad entry while the
    // caller goes on to the next run.
    for (int i = first; i <= last; ++i)
        ASSERT_NEAR (t[(size_t) i], level, 1.0e-5f) << what << " entry " << i;
}

// Entries first to last, both included, that must read level.
struct Run
{
    int first, last;
    float level;
};

// step picks buildStep over buildCustom; runs lists what the table must show, and other entries go
// unchecked.
struct BuilderCase
{
    const char* name;
    bool step;
    Nodes nodes;
    std::vector<Run> runs;
};
} // namespace

TEST (CurveBuilders, TablesMatchTheirNodes)
{
    // Entry i lies at x = i/2048. In the inner-nodes case entry 512 is x = 0.25, the first node,
    // and entry 1536 is x = 0.75, the last, so the runs up to and from them hold 0.3 and 0.9, with
    // 0.6 at entry 1024 midway. In step halves the node at 0.5 takes over at entry 1024. One
    // smooth node gives the same flat 1 as none.
    const std::vector<BuilderCase> cases {
        { "smooth, no nodes", false, {}, { { 0, 2047, 1.0f } } },
        { "smooth, one node", false, { { 0.5f, 0.2f } }, { { 0, 2047, 1.0f } } },
        { "smooth ramp", false, { { 0, 0 }, { 1, 1 } }, { { 0, 0, 0.0f }, { 1024, 1024, 0.5f }, { 2047, 2047, 0.99976f } } },
        { "smooth inner nodes hold outside", false, { { 0.25f, 0.3f }, { 0.75f, 0.9f } },
          { { 0, 512, 0.3f }, { 1024, 1024, 0.6f }, { 1536, 2047, 0.9f } } },
        { "smooth jump at shared x, overshoot clamped", false, { { 0, 1 }, { 0.5f, 1 }, { 0.5f, 0 }, { 1, 0 } },
          { { 0, 1024, 1.0f }, { 1025, 2047, 0.0f } } },
        { "step, no nodes", true, {}, { { 0, 2047, 1.0f } } },
        { "step, one node clamped", true, { { 0.7f, 1.4f } }, { { 0, 2047, 1.0f } } },
        { "step halves", true, { { 0, 1 }, { 0.5f, 0 } }, { { 0, 1023, 1.0f }, { 1024, 2047, 0.0f } } },
        { "step before first node holds it", true, { { 0.25f, 0.3f }, { 0.5f, 0.8f }, { 0.75f, 0.1f } },
          { { 0, 1023, 0.3f }, { 1024, 1535, 0.8f }, { 1536, 2047, 0.1f } } },
        { "step, last of equal x wins", true, { { 0, 1 }, { 0.5f, 0.2f }, { 0.5f, 0.6f } }, { { 1024, 2047, 0.6f } } },
        { "step levels clamped", true, { { 0, 1.5f }, { 0.5f, -0.2f } }, { { 0, 1023, 1.0f }, { 1024, 2047, 0.0f } } },
    };

    for (const auto& c : cases)
    {
        const auto table = c.step ? buildStep (c.nodes) : buildSmooth (c.nodes);
        for (const auto& run : c.runs)
            expectRun (table, run.first, run.last, run.level, c.name);
    }
}

// Many nodes along a line: every entry comes from the segment it lies in. A smooth curve through
// evenly spaced points on a line is that line, away from its first and last segment.
TEST (CurveBuilders, ManyNodesEachEntryFromItsOwnSegment)
{
    constexpr int count = 1000;
    // Nodes at x = y = k/999, so the line runs from (0, 0) to (1, 1).
    Nodes line;
    for (int k = 0; k < count; ++k)
        line.push_back ({ (float) k / (count - 1), (float) k / (count - 1) });

    const auto smooth = buildSmooth (line);
    const auto step = buildStep (line);
    for (int i = 0; i < CurveLibrary::tableSize; ++i)
    {
        const auto x = (float) i / (float) CurveLibrary::tableSize;
        // Node 0 sits at x = 0 and x is never below 0, so after is never begin and after - 1 is
        // the last node at or before x.
        const auto after = std::upper_bound (line.begin(), line.end(), x,
                                             [] (float v, const CurveLibrary::Pt& node) { return v < node.x; });
        // The step entry must be that node's level exactly, not merely near it.
        ASSERT_EQ (step[(size_t) i], (after - 1)->y) << "step entry " << i;
        if (x > line[1].x && x < line[count - 2].x)
        {
            ASSERT_NEAR (smooth[(size_t) i], x, 1.0e-5f) << "smooth entry " << i;
        }
    }
}

TEST (CurveBuilders, ReadingInterpolatesAndWraps)
{
    Table t;
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = (float) i / 2048.0f;
    // Raising entry 0 to 0.5 makes a read that wraps from entry 2047 to entry 0 differ from one
    // that stops at 2047.
    t[0] = 0.5f;

    // 2047.5/2048 lies halfway between the last entry and entry 0; 1.25 wraps to 0.25, entry 512;
    // -0.25 wraps to 0.75, entry 1536.
    EXPECT_NEAR (ShapeTable::levelAt (t.data(), 2047.5 / 2048.0), 0.5f * (t[2047] + t[0]), 1.0e-6f);
    EXPECT_FLOAT_EQ (ShapeTable::levelAt (t.data(), 1.25), t[512]);
    EXPECT_FLOAT_EQ (ShapeTable::levelAt (t.data(), -0.25), t[1536]);
    EXPECT_NEAR (ShapeTable::levelAt (t.data(), 100.5 / 2048.0), 0.5f * (t[100] + t[101]), 1.0e-6f);
}

// Positions already within the cycle are read without the floor: the same bits as the wrapping
// read, the cycle's end included. A double position keeps its precision until its fraction is
// taken, so it may read differently from its float rounding.
TEST (CurveBuilders, ReadingFormsAgree)
{
    // A smooth, non-linear table within 0..1, so any difference in how the two reads interpolate
    // changes the bits.
    Table t;
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = 0.5f + 0.5f * std::sin ((float) i * 0.01f);

    for (const float f : { 0.0f, 1.0e-7f, 0.3f, 2047.5f / 2048.0f, std::nextafter (1.0f, 0.0f), 1.0f })
        EXPECT_EQ (ShapeTable::levelOfFraction (t.data(), f), ShapeTable::levelAt (t.data(), f)) << f;

    EXPECT_EQ (ShapeTable::levelOfFraction (t.data(), 1.0f), t[0]);
    EXPECT_EQ (ShapeTable::levelAt (t.data(), -1.0e-10), t[0]); // its fraction rounds to 1

    // Near 3 a float step is 2^-22 of a cycle, about 0.0005 of an entry, so rounding p to float
    // moves where it reads between entries 1000 and 1001.
    const double p = 3.0 + 1000.3 / 2048.0;
    EXPECT_EQ (ShapeTable::levelAt (t.data(), p), ShapeTable::levelAt (t.data(), 1000.3 / 2048.0));
    EXPECT_NE (ShapeTable::levelAt (t.data(), p), ShapeTable::levelAt (t.data(), (float) p));
}

TEST (BuiltInShapes, NamesAndNodeLists)
{
    const auto names = CurveLibrary::shapeNames();
    EXPECT_EQ (names, juce::StringArray ({ "Classic", "Long", "Drop", "Notch", "Mountain", "Valley" }));

    for (const auto& shape : CurveLibrary::defs())
    {
        // ASSERT ends the test here, before front() and back() are called on an empty node list.
        ASSERT_GE (shape.nodes.size(), 3u) << shape.name;
        EXPECT_EQ (shape.nodes.front().x, 0.0f) << shape.name;
        EXPECT_EQ (shape.nodes.back().x, 1.0f) << shape.name;
        for (size_t k = 1; k < shape.nodes.size(); ++k)
            EXPECT_LT (shape.nodes[k - 1].x, shape.nodes[k].x) << shape.name;
    }
}

TEST (BuiltInShapes, TablesHaveTheirTellingRuns)
{
    const CurveLibrary library;
    ASSERT_EQ (library.shapeTables.size(), 6u);
    // Tables are taken by index in the order the names list gives: 0 Classic, 3 Notch, 4 Mountain.
    const auto& classic = library.shapeTables[0];
    const auto& notch = library.shapeTables[3];
    const auto& mountain = library.shapeTables[4];

    expectRun (classic, 0, 266, 0.0f, "Classic");
    EXPECT_GT (classic[267], 0.0f);
    EXPECT_NEAR (classic[1024], 0.72f, 1.0e-5f);
    EXPECT_LT (classic[2047], 1.0f);
    EXPECT_GT (classic[2047], 0.99f);

    expectRun (library.shapeTables[1], 0, 655, 0.0f, "Long");
    EXPECT_GT (library.shapeTables[1][656], 0.0f);
    expectRun (library.shapeTables[2], 0, 655, 1.0f, "Drop");
    expectRun (library.shapeTables[2], 1229, 1501, 0.0f, "Drop");
    expectRun (notch, 0, 860, 1.0f, "Notch");
    // Notch touches 0 at exactly one entry, the middle one.
    EXPECT_EQ (std::count (notch.begin(), notch.end(), 0.0f), 1);
    EXPECT_EQ (notch[1024], 0.0f);
    expectRun (library.shapeTables[5], 0, 819, 1.0f, "Valley");
    expectRun (library.shapeTables[5], 1434, 1638, 0.0f, "Valley");

    EXPECT_NEAR (mountain[0], 0.2f, 1.0e-6f);
    EXPECT_EQ (std::count (mountain.begin(), mountain.end(), 1.0f), 1);
    EXPECT_EQ (mountain[1024], 1.0f);
    // Entries 1024 - i and 1024 + i must agree for i up to 1023, pairing entry 1 with 2047; entry
    // 0 has no partner and is checked on its own.
    for (int i = 1; i < 1024; ++i)
        ASSERT_NEAR (mountain[(size_t) (1024 - i)], mountain[(size_t) (1024 + i)], 1.0e-5f) << i;

    // Written as v >= 0 && v <= 1 so that a NaN entry fails too, since every comparison with NaN
    // is false.
    for (const auto& table : library.shapeTables)
        for (auto v : table)
            ASSERT_TRUE (v >= 0.0f && v <= 1.0f);
}
