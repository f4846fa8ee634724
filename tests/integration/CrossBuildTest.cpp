// Two builds of the bundle, e.g. against JUCE 7 and against JUCE 8, render the same bits through
// the host tool and read each other's saved states. The other build's bundle is named by the
// environment variable TANDREL_OTHER_VST3 (scripts/test.sh sets it when it builds both); without
// it the tests skip.
#include "IntegrationSupport.h"
#include "../common/StateBlock.h"

using itest::bundlePath;
using itest::runTool;
using itest::TempFolder;

namespace
{
juce::String otherBundle()
{
    const auto* env = std::getenv ("TANDREL_OTHER_VST3");
    return env != nullptr ? juce::String (env) : juce::String();
}

// Renders with the tool into the named file of the folder and returns the file's bytes.
juce::MemoryBlock render (const TempFolder& f, const juce::String& bundle, const juce::String& name, const juce::StringArray& args)
{
    juce::StringArray all { "render", bundle, "--out", f.path (name) };
    all.addArray (args);
    const auto run = runTool (all);
    EXPECT_EQ (run.status, 0) << name << ": " << run.err;

    juce::MemoryBlock bytes;
    f.file (name).loadFileAsData (bytes);
    return bytes;
}

// The same tool writes both files, so equal audio means equal bytes.
::testing::AssertionResult sameBits (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    if (a.getSize() < 1024)
        return ::testing::AssertionFailure() << "only " << a.getSize() << " bytes rendered";
    if (a == b)
        return ::testing::AssertionSuccess();

    size_t first = 0;
    while (first < juce::jmin (a.getSize(), b.getSize()) && a[first] == b[first])
        ++first;
    return ::testing::AssertionFailure() << "sizes " << a.getSize() << " and " << b.getSize() << ", first difference at byte " << first;
}

struct CrossBuild : ::testing::Test
{
    void SetUp() override
    {
        if (otherBundle().isEmpty())
            GTEST_SKIP() << "TANDREL_OTHER_VST3 names no other build's bundle";
        ASSERT_TRUE (juce::File (otherBundle()).isDirectory()) << otherBundle();
    }

    TempFolder f;
};
} // namespace

TEST_F (CrossBuild, BothBundlesRenderTheSameBits)
{
    // A sidechain of clicks on the beats of 120 BPM, for the AUDIO trigger.
    juce::AudioBuffer<float> clicks (1, 8 * 48000);
    clicks.clear();
    for (int beat = 0; beat < 16; ++beat)
        for (int i = 0; i < 240; ++i)
            clicks.setSample (0, beat * 24000 + 1000 + i, 0.7f);
    itest::writeWav (f.path ("sc.wav"), clicks, 48000.0);

    // A smooth custom curve, given as a state that sets nothing else.
    const auto curveState = wrapStateText (R"(<PARAMS customCurve="{&quot;nodes&quot;: [[0, 1], [0.2, 0.05], [0.55, 0.6], [0.8, 0.15]],)"
                                           R"( &quot;interp&quot;: &quot;smooth&quot;}"><PARAM id="curve" value="6"/></PARAMS>)");
    ASSERT_TRUE (f.file ("curve.state").replaceWithData (curveState.getData(), curveState.getSize()));

    struct Case
    {
        juce::String name;
        juce::StringArray args;
    };
    std::vector<Case> cases;
    for (int program = 0; program < 8; ++program)
        cases.push_back ({ "program " + juce::String (program), { "--program", juce::String (program) } });
    cases.push_back ({ "lookahead, compensated", { "--program", "Pre-Duck", "--set", "lookahead=12", "--compensate" } });
    cases.push_back ({ "band, dynamic, AUDIO trigger",
                       { "--set", "band=0.35", "--set", "dynamic=On", "--set", "trigger=AUDIO", "--sidechain", f.path ("sc.wav") } });
    cases.push_back ({ "MIDI notes", { "--set", "trigger=MIDI", "--notes", "0:100,1.5:127,2.25:40,5:90,9.75:127" } });
    cases.push_back ({ "custom curve", { "--state-in", f.path ("curve.state"), "--set", "swing=0.3" } });
    cases.push_back ({ "block 32 at 44.1 kHz", { "--rate", "44100", "--block", "32", "--program", "Long Pump", "--set", "lookahead=5" } });

    for (const auto& c : cases)
    {
        const auto mine = render (f, bundlePath(), "mine.wav", c.args);
        const auto other = render (f, otherBundle(), "other.wav", c.args);
        EXPECT_TRUE (sameBits (mine, other)) << c.name;
    }
}

TEST_F (CrossBuild, EachReadsTheOthersSavedState)
{
    const juce::StringArray settings { "--program", "Stutter", "--set", "mix=0.3", "--set", "lookahead=3.4", "--set", "dynamic=On",
                                       "--set", "band=0.6", "--set", "rate=1/16", "--set", "nudge=0.2" };

    const std::pair<juce::String, juce::String> directions[] { { bundlePath(), otherBundle() }, { otherBundle(), bundlePath() } };
    for (const auto& [writer, reader] : directions)
    {
        auto args = settings;
        args.addArray ({ "--state-out", f.path ("written.state") });
        const auto written = render (f, writer, "written.wav", args);

        const auto read = render (f, reader, "read.wav", { "--state-in", f.path ("written.state"), "--state-out", f.path ("reread.state") });
        EXPECT_TRUE (sameBits (written, read)) << writer << " wrote, " << reader << " read";

        // And what the reader saves again, the writer reads back to the same settings.
        const auto back = render (f, writer, "back.wav", { "--state-in", f.path ("reread.state") });
        EXPECT_TRUE (sameBits (written, back)) << reader << " saved again, " << writer << " read";
    }
}
