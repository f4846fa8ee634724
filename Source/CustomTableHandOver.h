#pragma once

#include "CurveLibrary.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The custom curve's table on its way from the message thread, which builds it, to the audio
// thread, which plays it.
//
// The writer (one caller at a time; the processor's state lock sees to that) builds each new table
// whole into a buffer that is neither the published one nor the one the reader holds, then
// publishes its address with a sequentially consistent store, so a reader that takes the new
// address sees the whole table. The step flag is stored after the address and without ordering:
// a block may take a new table with the previous curve's flag, and the next block sees both.
//
// The reader (the audio thread) takes the published table once per block with acquire: it
// announces the table in heldCustomTable, then checks that it is still the published one, and
// tries again with the newer one when it is not (a new table takes a whole build, so this settles
// at once). A table announced so is not rewritten until the reader releases it or acquires
// another. The reader never waits, locks or allocates.
//
// Buffers: customTables[0] and [1] in turn (customWriteIndex names the next), and a spare for
// when the reader holds the one whose turn it is while the other is published.
class CustomTableHandOver
{
public:
    // Message thread: builds a table from nodes in ascending x, a step curve or a smooth one, and
    // publishes it.
    void publish (const std::vector<CurveLibrary::Pt>& sortedNodes, bool step) noexcept;

    // Audio thread: the published table for one block (null while none was ever published), which
    // stays untouched until release or the next acquire.
    const float* acquire() noexcept;
    // Audio thread: the block reads no custom table any more.
    void release() noexcept { heldCustomTable.store (nullptr); }

    // The published table (null until the first publish) and whether it was built as a step
    // curve. Any thread; the flag may lag the table by one publish while one is under way.
    const float* published() const noexcept { return activeCustomTable.load(); }
    bool isStep() const noexcept { return customIsStep.load (std::memory_order_relaxed); }

private:
    float* chooseBuildBuffer() noexcept;

    CurveLibrary::Table customTables[2] {};
    CurveLibrary::Table spareCustomTable {};
    int32_t customWriteIndex = 0;
    std::atomic<float*> activeCustomTable { nullptr };
    std::atomic<bool> customIsStep { false };
    std::atomic<const float*> heldCustomTable { nullptr };
};
