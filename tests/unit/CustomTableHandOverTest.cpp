#include "CustomTableHandOver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace
{
// Two nodes at one level: a table flat at that level.
std::vector<CurveLibrary::Pt> flat (float level) { return { { 0.0f, level }, { 1.0f, level } }; }

bool flatAt (const float* table, float level)
{
    return std::all_of (table, table + CurveLibrary::tableSize, [level] (float v) { return std::abs (v - level) < 1.0e-5f; });
}
} // namespace

TEST (CustomTableHandOver, StartsEmptyAndPublishesEachTableWithItsMode)
{
    CustomTableHandOver h;
    EXPECT_EQ (h.published(), nullptr);
    EXPECT_FALSE (h.isStep());
    EXPECT_EQ (h.acquire(), nullptr); // the block plays a built-in table instead
    h.release();

    const std::vector<CurveLibrary::Pt> nodes { { 0.0f, 1.0f }, { 0.5f, 0.0f } };
    CurveLibrary::Table step, smooth;
    CurveLibrary::buildStep (nodes, step.data());
    CurveLibrary::buildCustom (nodes, smooth.data());

    h.publish (nodes, true);
    ASSERT_NE (h.published(), nullptr);
    EXPECT_TRUE (std::equal (step.begin(), step.end(), h.published()));
    EXPECT_TRUE (h.isStep());

    h.publish (nodes, false);
    EXPECT_TRUE (std::equal (smooth.begin(), smooth.end(), h.published()));
    EXPECT_FALSE (h.isStep());
}

// Without a reader the writer alternates between two buffers; while the reader holds one, the
// writer never builds into it, however many tables follow, and takes it again once released.
TEST (CustomTableHandOver, NeverRebuildsTheTableABlockHolds)
{
    CustomTableHandOver h;
    h.publish (flat (0.1f), false);
    const float* first = h.published();
    h.publish (flat (0.2f), false);
    const float* second = h.published();
    h.publish (flat (0.3f), false);
    EXPECT_NE (second, first);
    EXPECT_EQ (h.published(), first);

    const float* held = h.acquire();
    ASSERT_EQ (held, first);
    std::vector<const float*> seen;
    for (int k = 4; k <= 9; ++k)
    {
        h.publish (flat ((float) k / 10.0f), k % 2 == 0);
        ASSERT_NE (h.published(), held) << k;
        ASSERT_TRUE (flatAt (h.published(), (float) k / 10.0f)) << k;
        ASSERT_TRUE (flatAt (held, 0.3f)) << k;
        if (std::find (seen.begin(), seen.end(), h.published()) == seen.end())
            seen.push_back (h.published());
    }
    EXPECT_EQ (seen.size(), 2u); // the other buffer and the spare

    // Once the block lets go of it, the writer takes that buffer again.
    h.release();
    bool reused = false;
    for (int k = 0; k < 3; ++k)
    {
        h.publish (flat (0.5f), false);
        reused = reused || h.published() == held;
    }
    EXPECT_TRUE (reused);
}

// One thread hands over tables as fast as it can while another runs "blocks" that each take the
// published table and read it several times: every block must see one whole table that does not
// change under it. Each table is flat at its own level, so a torn or rewritten table shows up as
// an entry that differs from the block's first entry.
TEST (CustomTableHandOver, ABlockNeverSeesItsTableRewritten)
{
    CustomTableHandOver h;
    h.publish (flat (0.0f), false);

    std::atomic<bool> stop { false };
    std::atomic<int> published { 0 };

    std::thread writer ([&]
    {
        for (int k = 1; ! stop.load (std::memory_order_relaxed); ++k)
        {
            h.publish (flat ((float) (k % 1000) / 1000.0f), (k % 3) == 0);
            published.fetch_add (1, std::memory_order_relaxed);
        }
    });

    int blocks = 0, tornBlocks = 0;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 1500.0;
    while (juce::Time::getMillisecondCounterHiRes() < deadline || published.load() < 200)
    {
        const auto* table = h.acquire();
        const float first = table[0];
        for (int pass = 0; pass < 4; ++pass)
            if (! flatAt (table, first))
            {
                ++tornBlocks;
                break;
            }
        h.release();
        ++blocks;
    }

    stop = true;
    writer.join();

    EXPECT_EQ (tornBlocks, 0) << "of " << blocks << " blocks";
    EXPECT_GT (published.load(), 100);
}
