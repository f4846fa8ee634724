// The custom curve: its nodes made into a table and handed over to the audio thread
// (CustomTableHandOver), and its JSON text for the saved state.
#include "PluginProcessor.h"
#include "JsonText.h"
#include "SafeJson.h"

#include <algorithm>
#include <cmath>

namespace
{
// A coordinate from the page or a stored curve, clamped to 0..1; one that is not a number is taken as 0.
float toUnitCoordinate (const juce::var& v)
{
    const auto f = (float) (double) v;
    return std::isnan (f) ? 0.0f : juce::jlimit (0.0f, 1.0f, f);
}

CurveLibrary::Pt readNode (const juce::var& element)
{
    if (const auto* pair = element.getArray())
    {
        if (pair->size() >= 2)
            return { toUnitCoordinate ((*pair)[0]), toUnitCoordinate ((*pair)[1]) };
        return { 0.0f, 0.0f };
    }

    return { toUnitCoordinate (element.getProperty ("x", 0.0)), toUnitCoordinate (element.getProperty ("y", 0.0)) };
}

// A coordinate as the curve's text keeps it: a finite number as given, anything else as the
// number it was read as.
juce::var writtenCoordinate (const juce::var& v)
{
    if (v.isInt() || v.isInt64() || (v.isDouble() && std::isfinite ((double) v)))
        return v;
    return (double) toUnitCoordinate (v);
}

// A node as the curve's text keeps it: an [x, y] pair or an {"x", "y"} object in the form it came
// in, without further elements or keys; a node of another kind as the [x, y] it was read as.
juce::var writtenNode (const juce::var& element)
{
    if (const auto* pair = element.getArray())
    {
        if (pair->size() >= 2)
            return juce::Array<juce::var> { writtenCoordinate ((*pair)[0]), writtenCoordinate ((*pair)[1]) };
        return juce::Array<juce::var> { 0.0, 0.0 };
    }

    if (auto* object = element.getDynamicObject())
    {
        auto* written = new juce::DynamicObject();
        written->setProperty ("x", writtenCoordinate (object->getProperty ("x")));
        written->setProperty ("y", writtenCoordinate (object->getProperty ("y")));
        return juce::var (written);
    }

    const auto node = readNode (element);
    return juce::Array<juce::var> { (double) node.x, (double) node.y };
}
} // namespace

void TandrelAudioProcessor::setCustomCurve (const juce::var& nodes, const juce::var& options)
{
    std::vector<CurveLibrary::Pt> points;
    if (const auto* elements = nodes.getArray())
    {
        points.reserve ((size_t) elements->size());
        for (const auto& element : *elements)
            points.push_back (readNode (element));
    }

    const bool step = options.isObject() && options.getProperty ("interp", "smooth").toString() == "step";

    if (points.size() < 2)
        return;

    const std::lock_guard lock (stateLock);

    std::sort (points.begin(), points.end(), [] (const auto& a, const auto& b) { return a.x < b.x; });

    customTableHandOver.publish (points, step);

    // The curve's text holds the nodes in the order given and the mode, and nothing else.
    juce::Array<juce::var> written;
    written.ensureStorageAllocated (nodes.getArray()->size());
    for (const auto& element : *nodes.getArray())
        written.add (writtenNode (element));

    auto* curve = new juce::DynamicObject();
    curve->setProperty ("nodes", written);
    curve->setProperty ("interp", step ? "step" : "smooth");

    customCurveText = JsonText::write (juce::var (curve));
}

juce::var TandrelAudioProcessor::getCustomCurve() const
{
    const std::lock_guard lock (stateLock);
    if (customCurveText.isEmpty())
        return {};
    return SafeJson::parse (customCurveText);
}
