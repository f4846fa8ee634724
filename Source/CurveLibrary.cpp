#include "CurveLibrary.h"

namespace
{
float clamp01 (float v) noexcept { return juce::jlimit (0.0f, 1.0f, v); }

void fill (float* table, float level) noexcept
{
    std::fill (table, table + CurveLibrary::tableSize, level);
}
} // namespace

CurveLibrary::CurveLibrary()
{
    const auto& shapes = defs();
    shapeTables.resize (shapes.size());

    for (size_t k = 0; k < shapes.size(); ++k)
        buildCustom (shapes[k].nodes, shapeTables[k].data());
}

const std::vector<CurveLibrary::ShapeDef>& CurveLibrary::defs()
{
    static const std::vector<ShapeDef> shapes {
        { "Classic",  { { 0.0f, 0.0f }, { 0.13f, 0.0f }, { 0.5f, 0.72f }, { 1.0f, 1.0f } } },
        { "Long",     { { 0.0f, 0.0f }, { 0.32f, 0.0f }, { 0.62f, 0.6f }, { 1.0f, 1.0f } } },
        { "Drop",     { { 0.0f, 1.0f }, { 0.32f, 1.0f }, { 0.6f, 0.0f }, { 1.0f, 0.25f } } },
        { "Notch",    { { 0.0f, 1.0f }, { 0.42f, 1.0f }, { 0.5f, 0.0f }, { 1.0f, 1.0f } } },
        { "Mountain", { { 0.0f, 0.2f }, { 0.5f, 1.0f }, { 1.0f, 0.2f } } },
        { "Valley",   { { 0.0f, 1.0f }, { 0.4f, 1.0f }, { 0.7f, 0.0f }, { 0.8f, 0.0f }, { 1.0f, 0.9f } } },
    };
    return shapes;
}

juce::StringArray CurveLibrary::shapeNames()
{
    juce::StringArray names;
    for (const auto& shape : defs())
        names.add (juce::String (shape.name));
    return names;
}

void CurveLibrary::buildCustom (const std::vector<Pt>& nodes, float* table) noexcept
{
    const auto n = (int) nodes.size();

    if (n < 2)
    {
        fill (table, 1.0f);
        return;
    }

    // j is the first segment whose end lies at or past x. x never falls along the table, so a
    // segment that ends before one entry's x ends before every later one's: the search goes on
    // from where the last entry's stopped, one pass over the nodes for the whole table (whatever
    // their order).
    int first = 0;
    for (int i = 0; i < tableSize; ++i)
    {
        const auto x = (float) i / (float) tableSize;

        int j = n - 1;
        for (int k = first; k <= n - 2; ++k)
        {
            if (x <= nodes[(size_t) k + 1].x)
            {
                j = k;
                break;
            }
        }
        first = j;

        const auto b = std::min (j + 1, n - 1);
        const auto a = std::max (j - 1, 0);
        const auto c = std::min (j + 2, n - 1);

        const auto w = std::max (nodes[(size_t) b].x - nodes[(size_t) j].x, 0.00001f);
        const auto t = clamp01 ((x - nodes[(size_t) j].x) / w);

        const auto p0 = nodes[(size_t) a].y;
        const auto p1 = nodes[(size_t) j].y;
        const auto p2 = nodes[(size_t) b].y;
        const auto p3 = nodes[(size_t) c].y;

        const auto t2 = t * t;
        const auto t3 = t2 * t;
        const auto v = 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t2
                               + (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t3);

        table[i] = clamp01 (v);
    }
}

void CurveLibrary::buildStep (const std::vector<Pt>& nodes, float* table) noexcept
{
    const auto n = nodes.size();

    if (n == 0)
    {
        fill (table, 1.0f);
        return;
    }

    // As in buildCustom, the search for the node held at x goes on from the last entry's.
    size_t first = 1;
    for (int i = 0; i < tableSize; ++i)
    {
        const auto x = (float) i / (float) tableSize;

        auto held = n - 1;
        for (size_t k = first; k < n; ++k)
        {
            if (nodes[k].x > x)
            {
                held = k - 1;
                break;
            }
        }
        first = held + 1;

        table[i] = clamp01 (nodes[held].y);
    }
}
