// The custom curve: its nodes made into a table and handed over to the audio thread
// (CustomTableHandOver), and its JSON text in the parameter tree.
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

    auto* curve = new juce::DynamicObject();
    curve->setProperty ("nodes", nodes);
    curve->setProperty ("interp", step ? "step" : "smooth");

    apvts.state.setProperty (customCurveId, JsonText::write (juce::var (curve)), nullptr);
}

juce::var TandrelAudioProcessor::getCustomCurve() const
{
    const std::lock_guard lock (stateLock);
    const auto stored = apvts.state.getProperty (customCurveId);
    if (stored.isString())
        return SafeJson::parse (stored.toString());
    return {};
}
