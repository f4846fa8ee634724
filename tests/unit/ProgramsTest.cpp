/*
 * Tests the eight factory programs: their fixed names, that out-of-range indexes change neither
 * the program nor any parameter, that each program sets its listed values and resets the rest, and
 * that the gate programs install a step custom curve that later programs keep and saved state
 * carries. Helpers read and write plain parameter values, and allValues snapshots every
 * parameter's normalised value in host order so whole states can be compared.
 */
#include "PluginProcessor.h"
#include "../common/Parameters.h"

#include <gtest/gtest.h>

namespace
{
// The plain value as the audio side reads it, through the raw atomic.
float plain (const TandrelAudioProcessor& p, const char* id) { return p.apvts.getRawParameterValue (id)->load(); }

// setPlainValue comes from the shared Parameters header; this wrapper only binds it to the
// processor's value tree.
void setPlain (TandrelAudioProcessor& p, const char* id, float value) { setPlainValue (p.apvts, id, value); }

// Normalised values in getParameters order, so two snapshots compare equal only if every parameter
// matches.
std::vector<float> allValues (const TandrelAudioProcessor& p)
{
    std::vector<float> values;
    for (auto* param : p.getParameters())
        values.push_back (param->getValue());
    return values;
}

// Expected names in program order; also indexed by program number in the failure messages below.
const char* const kNames[] { "Classic Pump", "Long Pump", "Keep the Air", "Pre-Duck", "Subtle Glue",
                             "Trance Gate 1/8", "Trance Gate 1/16", "Stutter" };
} // namespace

TEST (Programs, EightNamedProgramsThatKeepTheirNames)
{
    TandrelAudioProcessor p;
    ASSERT_EQ (p.getNumPrograms(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (p.getProgramName (i), kNames[i]);

    // Outside 0..7 the name is an empty string.
    EXPECT_EQ (p.getProgramName (8), "");
    EXPECT_EQ (p.getProgramName (-1), "");

    // Renaming is ignored, as the names are fixed, and it does not switch the current program.
    p.changeProgramName (0, "Renamed");
    EXPECT_EQ (p.getProgramName (0), "Classic Pump");
    EXPECT_EQ (p.getCurrentProgram(), 0);
}

TEST (Programs, OutOfRangeIndexesChangeNothing)
{
    TandrelAudioProcessor p;
    p.setCurrentProgram (3);
    setPlain (p, "mix", 0.4f);
    const auto before = allValues (p);

    // Besides 8 and -1, the index check must refuse 1 << 30 and the lowest int, values near the
    // ends of the int range.
    for (const int index : { 8, -1, 1 << 30, std::numeric_limits<int>::min() })
    {
        p.setCurrentProgram (index);
        EXPECT_EQ (p.getCurrentProgram(), 3) << index;
        EXPECT_EQ (allValues (p), before) << index;
    }
}

TEST (Programs, ClassicPumpIsTheDefaults)
{
    TandrelAudioProcessor p;
    // Starts from another program and moves parameters no program lists, so loading program 0 must
    // reset them rather than leave them.
    p.setCurrentProgram (6);
    setPlain (p, "swing", 0.7f);
    setPlain (p, "lookahead", 3.0f);
    setPlain (p, "dynamic", 1.0f);
    setPlain (p, "trigger", 2.0f);
    setPlain (p, "ratemod", 1.0f);

    // Every parameter then equals its default: Classic Pump is exactly the default state.
    p.setCurrentProgram (0);
    EXPECT_EQ (p.getCurrentProgram(), 0);
    for (auto* param : p.getParameters())
        EXPECT_FLOAT_EQ (param->getValue(), param->getDefaultValue()) << param->getName (32);
}

TEST (Programs, EachPresetSetsItsValues)
{
    // Each case lists the plain values its program sets; the loop also checks five shared
    // parameters come back as 0.
    struct Case { int program; std::vector<std::pair<const char*, float>> values; };
    const std::vector<Case> cases {
        { 1, { { "curve", 1 }, { "smooth", 0.22f }, { "rate", 2 } } },
        { 2, { { "band", 0.35f }, { "curve", 0 } } },
        { 3, { { "nudge", 0.15f }, { "band", 1 } } },
        { 4, { { "mix", 0.45f }, { "depth", 0.6f }, { "smooth", 0.35f } } },
        { 5, { { "rate", 1 }, { "curve", 6 }, { "smooth", 0.1f } } },
        { 6, { { "rate", 0 }, { "curve", 6 }, { "smooth", 0.1f } } },
        { 7, { { "rate", 1 }, { "curve", 6 }, { "smooth", 0.1f } } },
    };

    for (const auto& c : cases)
    {
        // A fresh processor per case with the five shared parameters set away from 0, so the
        // program has to write them back.
        TandrelAudioProcessor p;
        setPlain (p, "swing", 0.5f);
        setPlain (p, "lookahead", 12.0f);
        setPlain (p, "trigger", 1.0f);
        setPlain (p, "ratemod", 2.0f);
        setPlain (p, "dynamic", 1.0f);

        p.setCurrentProgram (c.program);
        EXPECT_EQ (p.getCurrentProgram(), c.program);
        for (const auto& [id, value] : c.values)
            EXPECT_FLOAT_EQ (plain (p, id), value) << kNames[c.program] << ": " << id;

        // Columns every preset shares.
        for (const auto* id : { "swing", "lookahead", "trigger", "ratemod", "dynamic" })
            EXPECT_EQ (plain (p, id), 0.0f) << kNames[c.program] << ": " << id;
    }

    // Pre-Duck's nudge of plain 0.15 on the -0.5..0.5 range normalises to (0.15 + 0.5) / 1 = 0.65.
    TandrelAudioProcessor p;
    p.setCurrentProgram (3);
    EXPECT_FLOAT_EQ (p.apvts.getParameter ("nudge")->getValue(), 0.65f);
}

TEST (Programs, GatePresetsInstallAStepCurvePerBar)
{
    // steps holds the level of each equal step across one cycle; n is 8 or 16.
    struct Case { int program; std::vector<int> steps; };
    const std::vector<Case> cases {
        { 5, { 0, 1, 0, 1, 0, 1, 0, 1 } },
        { 6, { 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 } },
        { 7, { 1, 0, 1, 1, 0, 1, 0, 1 } },
    };

    for (const auto& c : cases)
    {
        TandrelAudioProcessor p;
        p.setCurrentProgram (c.program);

        // ASSERT because the published table is dereferenced below.
        ASSERT_NE (p.customTable().published(), nullptr);
        EXPECT_TRUE (p.customTable().isStep());

        // Each step holds its level over its own share of the cycle.
        const auto* table = p.customTable().published();
        // With n = 8, step 3 is sampled at 3.05 / 8, 3.5 / 8 and 3.95 / 8, inside its own eighth
        // and away from both edges.
        const auto n = (int) c.steps.size();
        for (int k = 0; k < n; ++k)
            for (const double within : { 0.05, 0.5, 0.95 })
                EXPECT_EQ (ShapeTable::levelAt (table, (k + within) / n), (float) c.steps[(size_t) k])
                    << kNames[c.program] << " step " << k;

        // The stored curve names the nodes as pairs at i / n.
        const auto curve = p.getCustomCurve();
        EXPECT_EQ (curve["interp"].toString(), "step");
        ASSERT_EQ (curve["nodes"].size(), n);
        for (int k = 0; k < n; ++k)
        {
            // Node x is computed in float as k / n before widening, so it compares bit for bit
            // with the stored value.
            EXPECT_EQ ((double) curve["nodes"][k][0], (double) ((float) k / (float) n));
            EXPECT_EQ ((double) curve["nodes"][k][1], (double) c.steps[(size_t) k]);
        }
    }
}

// Program 0 sets curve to 0 but leaves the installed custom table, its step flag and its stored
// curve text unchanged.
TEST (Programs, APresetWithoutStepsLeavesTheGateInstalled)
{
    TandrelAudioProcessor p;
    p.setCurrentProgram (7);
    const auto* gate = p.customTable().published();
    const auto text = juce::JSON::toString (p.getCustomCurve());

    p.setCurrentProgram (0);
    EXPECT_EQ (plain (p, "curve"), 0.0f);
    // The same pointer shows the published table was not rebuilt.
    EXPECT_EQ (p.customTable().published(), gate);
    EXPECT_TRUE (p.customTable().isStep());
    EXPECT_EQ (juce::JSON::toString (p.getCustomCurve()), text);

    // A saved state carries the gate, and a new instance plays it again.
    juce::MemoryBlock block;
    p.getStateInformation (block);
    TandrelAudioProcessor other;
    other.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_TRUE (other.customTable().isStep());
    // Compares the tableSize entries by value, as the other instance's table is a different
    // pointer.
    EXPECT_TRUE (std::equal (gate, gate + CurveLibrary::tableSize, other.customTable().published()));
    // Loading the state leaves the current program at 0.
    EXPECT_EQ (other.getCurrentProgram(), 0);
}
