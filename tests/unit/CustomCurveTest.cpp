/*
 * Drives the processor's custom curve with JSON node lists and an interp option, built by the
 * CurveArgs helpers. For the table, setCustomCurve turns bad entries into zeroes, clamps
 * coordinates and sorts nodes by x, then publishes it through customTable() in step or smooth
 * mode. getCustomCurve keeps the nodes as read, together with the interp name. The tests check
 * both sides, what a refused curve leaves alone, how buffers alternate and the text saved in the
 * processor's state.
 */
#include "../common/CurveArgs.h"
#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace
{
// The buffer the hand-over currently publishes, null until a curve is accepted.
const float* published (const TandrelAudioProcessor& p) { return p.customTable().published(); }
} // namespace

TEST (CustomCurve, ClampsAndSortsForTheTableButStoresNodesAsGiven)
{
    TandrelAudioProcessor p;
    // x -1 clamps to 0 and y 2 to 1, and sorting by x puts (0, 0.3) ahead of (0.5, 1), the list
    // the expected table is built from.
    p.setCustomCurve (json ("[[0.5, 2], [-1, 0.3]]"), interp ("smooth"));

    CurveLibrary::Table expected;
    CurveLibrary::buildCustom ({ { 0.0f, 0.3f }, { 0.5f, 1.0f } }, expected.data());
    ASSERT_NE (published (p), nullptr);
    EXPECT_TRUE (std::equal (expected.begin(), expected.end(), published (p)));

    const auto stored = p.getCustomCurve();
    ASSERT_TRUE (stored.isObject());
    // Exactly two properties: the nodes, unclamped and in their given order, and interp.
    EXPECT_EQ (stored.getDynamicObject()->getProperties().size(), 2);
    EXPECT_EQ (juce::JSON::toString (stored["nodes"], true), "[[0.5, 2], [-1, 0.3]]");
    EXPECT_EQ (stored["interp"].toString(), "smooth");
}

TEST (CustomCurve, MalformedNodesBecomeZeroes)
{
    TandrelAudioProcessor p;
    // (0,0), (0.6,0), (0,0), (0.9,0.5) sort to (0,0), (0,0), (0.6,0), (0.9,0.5)
    p.setCustomCurve (json (R"([[0.1], {"x": 0.6}, 7, [0.9, 0.5, 123], null, "text"])"), interp ("step"));

    CurveLibrary::Table expected;
    // [0.1], 7, null and "text" each give (0, 0), so four zero nodes sort ahead of (0.6, 0) and
    // (0.9, 0.5); the extra 123 plays no part.
    CurveLibrary::buildStep ({ { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0.6f, 0 }, { 0.9f, 0.5f } }, expected.data());
    EXPECT_TRUE (std::equal (expected.begin(), expected.end(), published (p)));
    EXPECT_TRUE (p.customTable().isStep());

    // The stored nodes are as read: no element or key beyond x and y is kept.
    EXPECT_EQ (juce::JSON::toString (p.getCustomCurve()["nodes"], true),
               R"([[0.0, 0.0], {"x": 0.6, "y": 0.0}, [0.0, 0.0], [0.9, 0.5], [0.0, 0.0], [0.0, 0.0]])");
}

TEST (CustomCurve, NonNumericCoordinatesBecomeZero)
{
    TandrelAudioProcessor p;
    juce::Array<juce::var> nodes;
    nodes.add (juce::Array<juce::var> { std::numeric_limits<double>::quiet_NaN(), 0.5 });
    nodes.add (juce::Array<juce::var> { 1.0, std::numeric_limits<double>::quiet_NaN() });
    nodes.add (juce::Array<juce::var> { std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity() });
    p.setCustomCurve (nodes, interp ("step"));

    const auto* t = published (p);
    ASSERT_NE (t, nullptr);
    // No NaN may reach any of the 2048 entries.
    for (int i = 0; i < CurveLibrary::tableSize; ++i)
        ASSERT_FALSE (std::isnan (t[i])) << i;
    EXPECT_EQ (t[0], 0.5f);
    EXPECT_EQ (t[2047], 0.5f); // nodes at x=1 lie beyond the last entry
}

TEST (CustomCurve, TooFewNodesChangeNothing)
{
    TandrelAudioProcessor p;
    // A valid step curve comes first, so the checks can see that what follows changes neither its
    // stored text, nor its buffer, nor its step mode.
    p.setCustomCurve (json ("[[0, 0.25], [1, 0.25]]"), interp ("step"));
    const auto before = juce::JSON::toString (p.getCustomCurve());
    const auto* table = published (p);

    // One node, an empty list, an object, a number and null: each is refused, and the smooth
    // option is refused with it.
    for (const auto* nodes : { "[[0.5, 0.5]]", "[]", "{\"x\": 1}", "3", "null" })
    {
        p.setCustomCurve (json (nodes), interp ("smooth"));
        EXPECT_EQ (juce::JSON::toString (p.getCustomCurve()), before) << nodes;
        EXPECT_EQ (published (p), table) << nodes;
        EXPECT_TRUE (p.customTable().isStep()) << nodes;
    }

    // The next accepted curve is taken.
    p.setCustomCurve (json ("[[0, 1], [1, 1]]"), interp ("smooth"));
    // The curve accepted after the refusals goes into another buffer and turns step mode off.
    ASSERT_NE (published (p), table);
    EXPECT_EQ (published (p)[1000], 1.0f);
    EXPECT_FALSE (p.customTable().isStep());
}

TEST (CustomCurve, OnlyTheExactStepOptionMakesAGate)
{
    // A capitalised name, a number under interp, no interp key, a bare string and a void value all
    // fall back to smooth.
    const juce::var options[] { interp ("Step"), json (R"({"interp": 1})"), json ("{}"), juce::var ("step"), juce::var() };

    for (const auto& option : options)
    {
        TandrelAudioProcessor p;
        p.setCustomCurve (json ("[[0, 0], [1, 1]]"), option);
        EXPECT_FALSE (p.customTable().isStep()) << juce::JSON::toString (option);
        EXPECT_EQ (p.getCustomCurve()["interp"].toString(), "smooth");
    }
}

TEST (CustomCurve, AlternatesBuffersAndStartsEmpty)
{
    TandrelAudioProcessor p;
    EXPECT_TRUE (p.getCustomCurve().isVoid());
    EXPECT_EQ (published (p), nullptr);

    p.setCustomCurve (json ("[[0, 1], [0.5, 0]]"), interp ("step"));
    const auto* first = published (p);
    ASSERT_NE (first, nullptr);
    EXPECT_TRUE (p.customTable().isStep());

    p.setCustomCurve (json ("[[0, 1], [1, 0]]"), interp ("smooth"));
    EXPECT_NE (published (p), first);
    EXPECT_FALSE (p.customTable().isStep());

    // With no block holding a buffer, the third publish lands back in the first one, even though
    // its nodes repeat the second's.
    p.setCustomCurve (json ("[[0, 1], [1, 0]]"), interp ("smooth"));
    EXPECT_EQ (published (p), first);
}

TEST (CustomCurve, StoredTextKeepsAtMostFifteenDecimals)
{
    TandrelAudioProcessor p;
    // Nineteen decimals go in. The saved text rounds at the fifteenth: the sixteenth digit, 6,
    // lifts the fifteenth from 5 to 6, giving 0.123456789012346.
    p.setCustomCurve (json ("[[0.1234567890123456789, 1], [1, 0]]"), interp ("smooth"));
    juce::MemoryBlock state;
    p.getStateInformation (state);
    // The curve is saved as the customCurve attribute of the XML state.
    const auto text = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize())->getStringAttribute ("customCurve");
    EXPECT_TRUE (text.contains ("0.123456789012346")) << text;
    EXPECT_FALSE (text.contains ("0.1234567890123456")) << text;
    EXPECT_TRUE (text.contains ("\n")); // multi-line
    EXPECT_LT (text.indexOf ("nodes"), text.indexOf ("interp"));
}

TEST (CustomCurve, ALargeNodeListIsTaken)
{
    TandrelAudioProcessor p;
    juce::Array<juce::var> nodes;
    for (int i = 0; i < 5000; ++i)
        nodes.add (juce::Array<juce::var> { (double) ((i * 7919) % 5000) / 5000.0, (i % 2) ? 1.0 : 0.0 });
    p.setCustomCurve (nodes, interp ("step"));
    // The test only checks that the list is taken, not what its table holds.
    ASSERT_NE (published (p), nullptr);
}
