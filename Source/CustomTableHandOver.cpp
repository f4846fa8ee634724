/*
 * Each new custom table is built into a buffer the audio thread neither plays nor holds, and only
 * then is its address swapped in. On the other side, acquire announces a table before confirming
 * that it is still the published one.
 */
#include "CustomTableHandOver.h"

void CustomTableHandOver::publish (const std::vector<CurveLibrary::Pt>& sortedNodes, bool step) noexcept
{
    auto* target = chooseBuildBuffer();
    if (step)
        CurveLibrary::buildStep (sortedNodes, target);
    else
        CurveLibrary::buildCustom (sortedNodes, target);

    activeCustomTable.store (target);
    // The turn passes to the other paired buffer after every publish, even when the spare was the
    // one built into.
    customWriteIndex = 1 - customWriteIndex;
    customIsStep.store (step, std::memory_order_relaxed);
}

const float* CustomTableHandOver::acquire() noexcept
{
    const float* table = activeCustomTable.load();
    for (;;)
    {
        heldCustomTable.store (table);
        // Rechecked after the announce: a publish landing between the first load and the announce
        // could otherwise let the writer pick the announced table to rebuild.
        const float* confirmed = activeCustomTable.load();
        if (confirmed == table)
            return table;
        table = confirmed;
    }
}

float* CustomTableHandOver::chooseBuildBuffer() noexcept
{
    const float* active = activeCustomTable.load();
    const float* held = heldCustomTable.load();

    // The buffer whose turn it is, else the other one, else the spare: of three, at most two are in use.
    for (auto* candidate : { customTables[customWriteIndex].data(), customTables[1 - customWriteIndex].data(),
                             spareCustomTable.data() })
        if (candidate != active && candidate != held)
            return candidate;

    jassertfalse;
    return spareCustomTable.data();
}
