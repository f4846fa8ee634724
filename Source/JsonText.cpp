#include "JsonText.h"

#include <cmath>

namespace
{
// Copy of a value with every number rounded to 15 decimal places, so the JSON text carries at
// most 15 of them whichever JUCE writes it.
juce::var roundedForJson (const juce::var& v, int depth = 0)
{
    if (depth > 256)
        return v;

    if (v.isDouble())
    {
        const auto d = (double) v;
        if (! std::isfinite (d) || std::abs (d) >= 1.0e6)
            return v;
        return std::round (d * 1.0e15) / 1.0e15;
    }

    if (const auto* elements = v.getArray())
    {
        juce::Array<juce::var> copy;
        copy.ensureStorageAllocated (elements->size());
        for (const auto& e : *elements)
            copy.add (roundedForJson (e, depth + 1));
        return copy;
    }

    if (auto* object = v.getDynamicObject())
    {
        auto* copy = new juce::DynamicObject();
        for (const auto& property : object->getProperties())
            copy->setProperty (property.name, roundedForJson (property.value, depth + 1));
        return copy;
    }

    return v;
}
} // namespace

namespace JsonText
{
juce::String write (const juce::var& value)
{
    return juce::JSON::toString (roundedForJson (value), false, 15);
}
} // namespace JsonText
