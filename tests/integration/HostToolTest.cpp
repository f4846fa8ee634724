// The host tool against the built bundle: what it reports, how it refuses bad input, and the
// audio it renders through the real plug-in with its simulated transport.
#include "IntegrationSupport.h"
#include "../common/StateBlock.h"

using itest::bundlePath;
using itest::runTool;
using itest::TempFolder;

namespace
{
juce::StringArray names (const juce::var& list)
{
    juce::StringArray result;
    for (const auto& item : *list.getArray())
        result.add (item.toString());
    return result;
}

// Renders `input` at `rate` with the extra arguments; returns the output (checked to exist).
host::Audio render (const TempFolder& folder, const juce::AudioBuffer<float>& input, double rate, juce::StringArray extra,
                    itest::ToolRun* runOut = nullptr)
{
    itest::writeWav (folder.path ("in.wav"), input, rate);
    juce::StringArray args { "render", bundlePath(), "--in", folder.path ("in.wav"), "--out", folder.path ("out.wav") };
    args.addArray (extra);
    const auto run = runTool (args);
    EXPECT_EQ (run.status, 0) << run.err;
    if (runOut != nullptr)
        *runOut = run;
    return host::readWav (folder.path ("out.wav"), "out");
}

float meanOf (const juce::AudioBuffer<float>& audio, int channel, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += audio.getSample (channel, i);
    return (float) (sum / (to - from));
}
} // namespace

// Reads the JSON that `info` prints and checks it field by field; the first parse is asserted so
// that a non-object stops the test before any of the lookups below run on it.
TEST (HostTool, InfoDescribesThePlugIn)
{
    const auto run = runTool ({ "info", bundlePath() });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto info = juce::JSON::parse (run.out);
    ASSERT_TRUE (info.isObject()) << run.out.substring (0, 200);

    const auto plugin = info["plugin"];
    EXPECT_EQ (plugin["name"].toString(), "tandrel");
    EXPECT_EQ (plugin["vendor"].toString(), "hollenvarristan");
    EXPECT_EQ (plugin["version"].toString(), "1.0.1");
    EXPECT_EQ (plugin["category"].toString(), "Fx|Modulation");
    EXPECT_EQ (plugin["format"].toString(), "VST3");
    EXPECT_FALSE ((bool) plugin["isInstrument"]);

    // The twelve parameters in host order, then the client's bypass and program parameters.
    const auto params = info["parameters"];
    // Asserted rather than expected, because the loop below reads indices 0 to 13 and the table
    // reads up to 13.
    ASSERT_GE (params.size(), 14);
    juce::StringArray first;
    for (int i = 0; i < 14; ++i)
        first.add (params[i]["name"].toString());
    EXPECT_EQ (first.joinIntoString (","), "Mix,Depth,Smooth,Rate,Rate Mod,Swing,Nudge,Curve,Band,Dynamic Mode,Trigger,"
                                           "Lookahead,Bypass,Program");

    // Each row gives a parameter's host index, its min, max and default as the tool prints them,
    // the default's normalised value, its step count and its choices joined with commas; zero
    // steps and "" mean a continuous parameter.
    struct Expected { int index; const char* min; const char* max; const char* def; double defNorm; int steps; const char* choices; };
    // The defNorm values follow from the ranges: Rate's default 1/4 is the third of five choices,
    // 2/4 = 0.5; Nudge's 0 in -0.5..0.5 sits halfway, 0.5; Lookahead's 0 in 0..12 is 0.0.
    const Expected expected[] {
        { 0, "0.0000000", "1.0000000", "1.0000000", 1.0, 0, "" },
        { 2, "0.0000000", "1.0000000", "0.2000000", 0.2, 0, "" },
        { 3, "1/16", "1/1", "1/4", 0.5, 5, "1/16,1/8,1/4,1/2,1/1" },
        { 4, "Straight", "Dotted", "Straight", 0.0, 3, "Straight,Triplet,Dotted" },
        { 6, "-0.5000000", "0.5000000", "0.0000000", 0.5, 0, "" },
        { 7, "Classic", "Custom", "Classic", 0.0, 7, "Classic,Long,Drop,Notch,Mountain,Valley,Custom" },
        { 9, "Off", "On", "Off", 0.0, 2, "Off,On" },
        { 10, "SYNC", "AUDIO", "SYNC", 0.0, 3, "SYNC,MIDI,AUDIO" },
        { 11, "0.0", "12.0", "0.0", 0.0, 0, "" },
        { 13, "Classic Pump", "Stutter", "Classic Pump", 0.0, 8,
          "Classic Pump,Long Pump,Keep the Air,Pre-Duck,Subtle Glue,Trance Gate 1/8,Trance Gate 1/16,Stutter" },
    };
    // Every listed parameter must also report bypass false; only index 12 is checked true after
    // the loop.
    for (const auto& e : expected)
    {
        const auto p = params[e.index];
        const auto name = p["name"].toString();
        EXPECT_EQ (p["min"].toString(), e.min) << name;
        EXPECT_EQ (p["max"].toString(), e.max) << name;
        EXPECT_EQ (p["default"].toString(), e.def) << name;
        EXPECT_NEAR ((double) p["defaultNormalised"], e.defNorm, 1.0e-6) << name;
        EXPECT_EQ ((int) p["steps"], e.steps) << name;
        EXPECT_EQ (names (p["choices"]).joinIntoString (","), e.choices) << name;
        EXPECT_FALSE ((bool) p["bypass"]) << name;
    }
    EXPECT_TRUE ((bool) params[12]["bypass"]);

    EXPECT_EQ ((int) info["programs"]["count"], 8);
    EXPECT_EQ ((int) info["programs"]["current"], 0);
    EXPECT_EQ (names (info["programs"]["names"])[5], "Trance Gate 1/8");

    // JSON::toString with allOnOneLine set prints the compact one-line form compared here, so a
    // change in spacing or key order fails the test.
    EXPECT_EQ (juce::JSON::toString (info["inputs"], true),
               R"([{"name": "Input", "layout": "stereo", "enabledByDefault": true}, )"
               R"({"name": "Sidechain", "layout": "stereo", "enabledByDefault": false}])");
    EXPECT_EQ (juce::JSON::toString (info["outputs"], true), R"([{"name": "Output", "layout": "stereo", "enabledByDefault": true}])");

    // A layout is named by its main input, the aux bus and the output; refused layouts are looked
    // up in a separate list so that a layout missing from both lists fails.
    const auto accepted = names (info["layouts"]["accepted"]);
    for (const auto* layout : { "in mono, aux off, out mono", "in stereo, aux stereo, out stereo", "in stereo, aux mono, out stereo" })
        EXPECT_TRUE (accepted.contains (layout)) << layout;
    for (const auto* layout : { "in mono, aux off, out stereo", "in stereo, aux off, out mono" })
        EXPECT_TRUE (names (info["layouts"]["refused"]).contains (layout)) << layout;

    EXPECT_TRUE ((bool) info["midi"]["input"]);
    EXPECT_FALSE ((bool) info["midi"]["output"]);
    EXPECT_EQ ((int) info["latencySamples"], 0);
    EXPECT_EQ ((double) info["tailSeconds"], 0.0);
}

// Each malformed command must exit with status 2, print exactly one non-empty line on stderr, and
// leave neither out.wav nor e.png behind.
TEST (HostTool, BadInputGivesOneLineAndStatusTwo)
{
    const TempFolder f;
    // Real inputs are made so that each case fails on the one thing it varies: six.wav has six
    // channels, slow.wav runs at 44.1 kHz against --rate 48000, and the .wav and .vst3 text files
    // are not audio and not a bundle.
    itest::writeWav (f.path ("in.wav"), itest::constant (1, 4800, 0.5f), 48000.0);
    itest::writeWav (f.path ("six.wav"), itest::constant (6, 4800, 0.5f), 48000.0);
    itest::writeWav (f.path ("slow.wav"), itest::constant (1, 4800, 0.5f), 44100.0);
    f.file ("text.wav").replaceWithText ("not audio");
    f.file ("fake.vst3").replaceWithText ("not a bundle");

    const auto out = f.path ("out.wav");
    const juce::StringArray render { "render", bundlePath(), "--in", f.path ("in.wav"), "--out", out };
    // Copies the valid render command and appends the extra arguments, so cases such as a second
    // --out or a bare --bpm reach the tool after otherwise good input.
    const auto with = [&] (juce::StringArray extra)
    {
        auto args = render;
        args.addArray (extra);
        return args;
    };

    const std::vector<juce::StringArray> cases {
        {},
        { "frob" },
        { "info" },
        { "info", f.path ("missing.vst3") },
        { "info", f.path ("fake.vst3") },
        { "info", f.path ("in.wav") },
        { "render", bundlePath(), "--in", f.path ("in.wav") },
        { "render", f.path ("fake.vst3"), "--out", out },
        with ({ "--bogus" }),
        with ({ "--out", out }),
        with ({ "--bpm" }),
        { "render", bundlePath(), "--in", f.path ("missing.wav"), "--out", out },
        { "render", bundlePath(), "--in", f.path ("text.wav"), "--out", out },
        { "render", bundlePath(), "--in", f.path ("six.wav"), "--out", out },
        { "render", bundlePath(), "--in", f.path ("slow.wav"), "--rate", "48000", "--out", out },
        with ({ "--sidechain", f.path ("missing.wav") }),
        with ({ "--sidechain", f.path ("text.wav") }),
        with ({ "--state-in", f.path ("missing.state") }),
        { "render", bundlePath(), "--in", f.path ("in.wav"), "--out", f.path ("no/such/folder/out.wav") },
        with ({ "--state-out", f.path ("no/such/folder/s.state") }),
        with ({ "--set", "nope=1" }),
        with ({ "--set", "mix" }),
        with ({ "--set", "mix=loud" }),
        with ({ "--set", "mix=2" }),
        with ({ "--set", "lookahead=-1" }),
        with ({ "--set", "curve=Bogus" }),
        with ({ "--set", "curve=7" }),
        with ({ "--program", "8" }),
        with ({ "--program", "-1" }),
        with ({ "--program", "Nope" }),
        with ({ "--notes", "1:" }),
        with ({ "--notes", "x:100" }),
        with ({ "--notes", "1:0" }),
        with ({ "--notes", "1:128" }),
        with ({ "--notes", "-1:100" }),
        with ({ "--notes", "" }),
        with ({ "--timesig", "4/0" }),
        with ({ "--timesig", "4/3" }),
        with ({ "--timesig", "four/4" }),
        with ({ "--timesig", "4" }),
        with ({ "--bpm", "0" }),
        with ({ "--bpm", "fast" }),
        with ({ "--block", "0" }),
        with ({ "--rate", "100" }),
        with ({ "--start-ppq", "nan" }),
        { "editor", bundlePath() },
        { "editor", bundlePath(), "--screenshot", f.path ("no/such/folder/e.png") },
        { "editor", bundlePath(), "--screenshot", f.path ("e.png"), "--size", "wide" },
        { "editor", bundlePath(), "--screenshot", f.path ("e.png"), "--size", "0x400" },
        { "editor", bundlePath(), "--screenshot", f.path ("e.png"), "--seconds", "-1" },
        { "editor", bundlePath(), "--screenshot", f.path ("e.png"), "--load-timeout", "-1" },
        { "editor", bundlePath(), "--screenshot", f.path ("e.png"), "--load-timeout", "soon" },
    };

    for (const auto& args : cases)
    {
        // Deleted before each run so that a file left over from an earlier case cannot make a
        // later case look as if it wrote output.
        f.file ("out.wav").deleteFile();
        const auto run = runTool (args);
        // Strips the temporary folder's path from the printed command to keep failure messages
        // short.
        const auto label = args.joinIntoString (" ").replace (f.path (""), "");
        EXPECT_EQ (run.status, 2) << label << "\n" << run.err;
        // The one-line rule is checked after trimming, so a single trailing newline is allowed but
        // a second line is not.
        EXPECT_TRUE (run.err.trim().isNotEmpty() && ! run.err.trim().containsChar ('\n')) << label << "\n" << run.err;
        EXPECT_FALSE (f.file ("out.wav").exists() || f.file ("e.png").exists()) << label;
    }

    // An unknown program gets one message, whether a name or a number out of range.
    for (const auto* program : { "8", "-1", "Nope" })
        EXPECT_TRUE (runTool (with ({ "--program", program })).err.startsWith ("tandrel-host render: --program: no program '"
                                                                               + juce::String (program) + "'; programs: 0 to 7 or"))
            << program;

    // The editor without an X display.
    {
        // DISPLAY is saved, emptied for the one run and set back straight after, so tests that run
        // later see the value it had before.
        const juce::String display = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});
        setenv ("DISPLAY", "", 1);
        const auto run = runTool ({ "editor", bundlePath(), "--screenshot", f.path ("e.png") });
        setenv ("DISPLAY", display.toRawUTF8(), 1);
        EXPECT_EQ (run.status, 2) << run.err;
        EXPECT_TRUE (run.err.contains ("no X display")) << run.err;
    }
}

// A state file the plug-in does not take (it ignores such blocks without a word) is reported;
// one it takes is not, even when taking it changes nothing that its saved state shows.
TEST (HostTool, StateFilesThePlugInDoesNotTakeAreReported)
{
    const TempFolder f;
    itest::writeWav (f.path ("in.wav"), itest::constant (1, 4800, 0.5f), 48000.0);
    const juce::StringArray render { "render", bundlePath(), "--in", f.path ("in.wav"), "--out", f.path ("out.wav") };

    // good.state is saved from a real render with the Stutter program, so it is a state the
    // plug-in itself wrote; the 100-byte floor keeps the cut copy below non-trivial.
    ASSERT_EQ (runTool ({ "render", bundlePath(), "--in", f.path ("in.wav"), "--out", f.path ("a.wav"), "--program", "Stutter",
                          "--state-out", f.path ("good.state") }).status, 0);
    juce::MemoryBlock good;
    ASSERT_TRUE (f.file ("good.state").loadFileAsData (good));
    ASSERT_GT (good.getSize(), 100u);

    f.file ("junk.state").replaceWithText ("junk");
    f.file ("empty.state").create();
    // The same bytes with the last ten dropped, so only the tail of the block is damaged.
    f.file ("cut.state").replaceWithData (good.getData(), good.getSize() - 10);
    f.file ("plain.state").replaceWithText (R"(<PARAMS><PARAM id="mix" value="1"/></PARAMS>)");
    // Taken, and changes nothing a fresh instance saves.
    const auto unchanged = wrapStateText (R"(<PARAMS><PARAM id="mix" value="1"/></PARAMS>)");
    f.file ("unchanged.state").replaceWithData (unchanged.getData(), unchanged.getSize());

    // Bare text, an empty file, a truncated block and XML without the wrapper must all be refused
    // with status 2 and no audio written.
    for (const auto* name : { "junk", "empty", "cut", "plain" })
    {
        auto args = render;
        args.addArray ({ "--state-in", f.path (juce::String (name) + ".state") });
        f.file ("out.wav").deleteFile();
        const auto run = runTool (args);
        EXPECT_EQ (run.status, 2) << name << "\n" << run.err;
        EXPECT_TRUE (run.err.contains ("did not take the state")) << name << "\n" << run.err;
        EXPECT_FALSE (f.file ("out.wav").exists()) << name;
    }

    for (const auto* name : { "good", "unchanged" })
    {
        auto args = render;
        args.addArray ({ "--state-in", f.path (juce::String (name) + ".state") });
        const auto run = runTool (args);
        EXPECT_EQ (run.status, 0) << name << "\n" << run.err;
    }
}

// With no --in the tool renders a demo of its own; the summary on stdout must give the latency and
// the output path.
TEST (HostTool, RendersADemoWithoutInput)
{
    const TempFolder f;
    const auto run = runTool ({ "render", bundlePath(), "--out", f.path ("demo.wav"), "--program", "Long Pump", "--bpm", "480" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_TRUE (run.out.contains ("latency: 0 samples")) << run.out;
    EXPECT_TRUE (run.out.contains (f.path ("demo.wav"))) << run.out;

    // Four bars of 4/4 at 480 BPM.
    const auto demo = host::readWav (f.path ("demo.wav"), "demo");
    EXPECT_EQ (demo.sampleRate, 48000.0);
    ASSERT_EQ (demo.samples.getNumChannels(), 2);
    // Four bars of 4/4 are 16 beats; at 480 BPM a beat is 0.125 s, so 2 s, and 2 × 48000 = 96000
    // samples.
    EXPECT_EQ (demo.samples.getNumSamples(), 96000);
    for (int ch = 0; ch < 2; ++ch)
    {
        // The RMS floor proves each channel carries sound, and the magnitude ceiling that nothing
        // reaches full scale.
        EXPECT_GT (demo.samples.getRMSLevel (ch, 0, 96000), 0.01f) << ch;
        EXPECT_LT (demo.samples.getMagnitude (ch, 0, 96000), 1.0f) << ch;
    }
}

TEST (HostTool, StateFilesCarryTheProcessorsDocumentAndRoundTrip)
{
    const TempFolder f;
    const auto input = itest::constant (2, 48000, 0.5f);
    render (f, input, 48000.0, { "--program", "Stutter", "--set", "mix=0.3", "--set", "lookahead=3.4", "--set", "dynamic=on",
                                 "--bpm", "120", "--state-out", f.path ("a.state") });
    // Read again here because the next render writes to the same out.wav.
    const auto first = host::readWav (f.path ("out.wav"), "out");

    juce::MemoryBlock state;
    ASSERT_TRUE (f.file ("a.state").loadFileAsData (state));
    ASSERT_GT (state.getSize(), 9u);

    // The processor's block: JUCE's XML wrapper, then the client's own trailer.
    const auto* bytes = static_cast<const char*> (state.getData());
    // The first four bytes must be the expected tag and the next four give the XML text's length;
    // for a text of 1000 bytes the processor's part spans 8 + 1000 + 1 = 1009 bytes, the last of
    // them a zero.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    const auto textLength = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    // Strictly less than, so at least one byte of trailer follows the processor's part.
    ASSERT_LT (textLength + 9, state.getSize());
    EXPECT_EQ (bytes[8 + textLength], 0);
    // The trailer's last 15 bytes must spell JUCEPrivateData.
    EXPECT_TRUE (juce::String (bytes + state.getSize() - 15, 15) == "JUCEPrivateData");

    const auto xml = juce::parseXML (juce::String::fromUTF8 (bytes + 8, (int) textLength));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PARAMS");
    // All twelve parameters appear in the document; the choice parameters are stored as indices,
    // so curve 6 is Custom, the last of seven, and rate 1 is the second choice, 1/8.
    EXPECT_EQ (xml->getNumChildElements(), 12);
    const auto value = [&] (const char* id) { return xml->getChildByAttribute ("id", id)->getDoubleAttribute ("value"); };
    EXPECT_NEAR (value ("mix"), 0.3, 1.0e-6);
    EXPECT_NEAR (value ("lookahead"), 3.4, 1.0e-6);
    EXPECT_EQ (value ("dynamic"), 1.0);
    EXPECT_EQ (value ("curve"), 6.0);
    EXPECT_EQ (value ("rate"), 1.0);
    const auto curve = juce::JSON::parse (xml->getStringAttribute ("customCurve"));
    EXPECT_EQ (curve["interp"].toString(), "step");
    EXPECT_EQ (curve["nodes"].size(), 8);

    // A fresh instance restores it, saves the same bytes and renders the same audio.
    render (f, input, 48000.0, { "--state-in", f.path ("a.state"), "--bpm", "120", "--state-out", f.path ("b.state") });
    const auto second = host::readWav (f.path ("out.wav"), "out");
    // The second instance is given the first state and saves it again, which must give the same
    // bytes; the audio is then compared sample by sample on channel 0.
    EXPECT_EQ (f.file ("b.state").loadFileAsString(), f.file ("a.state").loadFileAsString());
    ASSERT_EQ (second.samples.getNumSamples(), first.samples.getNumSamples());
    for (int i = 0; i < first.samples.getNumSamples(); ++i)
        ASSERT_EQ (second.samples.getSample (0, i), first.samples.getSample (0, i)) << i;
}

//==============================================================================
// Rendered audio: these need the gain engine.

TEST (HostTool, TranceGateClosesTheOddEighthsAt120InFourFour)
{
    SKIP_WITHOUT_ENGINE();

    const TempFolder f;
    const double rate = 44100.0;
    // One beat at 120 BPM lasts 0.5 s, so an eighth is 0.25 s, 11025 samples at 44.1 kHz; the
    // input spans eight eighths.
    const int eighth = (int) (0.25 * rate); // at 120 BPM
    const auto out = render (f, itest::constant (2, 8 * eighth, 0.5f), rate,
                             { "--program", "Trance Gate 1/8", "--bpm", "120", "--timesig", "4/4" });

    for (int k = 0; k < 8; ++k)
        for (int ch = 0; ch < 2; ++ch)
        {
            // Only the middle half of each eighth is averaged (for the first, samples 2756 to
            // 8268), so the gate's edge ramps do not count; even k, the 1st, 3rd, 5th and 7th
            // eighths, must be closed.
            const auto level = meanOf (out.samples, ch, k * eighth + eighth / 4, k * eighth + 3 * eighth / 4);
            if (k % 2 == 0)
                EXPECT_LT (level, 0.01f) << "eighth " << k + 1 << " should be closed";
            else
                EXPECT_GT (level, 0.49f) << "eighth " << k + 1 << " should be open";
        }
}

TEST (HostTool, LookaheadIsReportedAndCompensated)
{
    SKIP_WITHOUT_ENGINE();

    const TempFolder f;
    // Each sample is i/8192, a division by a power of two and so exact in float, and no two
    // samples are equal, which lets a shift of the whole signal be checked with exact equality.
    juce::AudioBuffer<float> ramp (1, 4410);
    for (int i = 0; i < ramp.getNumSamples(); ++i)
        ramp.setSample (0, i, (float) i / 8192.0f);

    // At mix 0 the plug-in only delays: by the latency it reports, or not at all once compensated.
    itest::ToolRun run;
    auto delayed = render (f, ramp, 44100.0, { "--set", "lookahead=12", "--set", "mix=0" }, &run);
    // A lookahead of 12 (12 ms, as the hosting test notes) at 44.1 kHz is 529.2 samples; the tool
    // must report 529, and the first 529 output samples must be zero.
    EXPECT_TRUE (run.out.contains ("latency: 529 samples")) << run.out;
    for (int i = 0; i < ramp.getNumSamples(); ++i)
        ASSERT_EQ (delayed.samples.getSample (0, i), i < 529 ? 0.0f : ramp.getSample (0, i - 529)) << i;

    // With --compensate the output keeps the input's length and must equal the input sample for
    // sample.
    auto aligned = render (f, ramp, 44100.0, { "--set", "lookahead=12", "--set", "mix=0", "--compensate" }, &run);
    EXPECT_TRUE (run.out.contains ("latency: 529 samples (compensated)")) << run.out;
    ASSERT_EQ (aligned.samples.getNumSamples(), ramp.getNumSamples());
    for (int i = 0; i < ramp.getNumSamples(); ++i)
        ASSERT_EQ (aligned.samples.getSample (0, i), ramp.getSample (0, i)) << i;
}

TEST (HostTool, NotesAndSidechainTriggerAtTheirSamples)
{
    SKIP_WITHOUT_ENGINE();

    const TempFolder f;
    const double rate = 48000.0;
    // At 120 BPM a beat is 24000 samples at 48 kHz, so beat 0.5 is sample 12000; 12000 / 512 is
    // about 23.4, which lands in block 23, the 24th.
    const int at = 12000; // beat 0.5 at 120 BPM; inside the 24th block of 512
    const auto input = itest::constant (1, 24000, 0.5f);

    struct Case { const char* name; juce::StringArray args; };
    juce::AudioBuffer<float> click (1, 24000);
    click.clear();
    // The sidechain click is 480 samples of 0.5, 10 ms at 48 kHz, starting exactly at the note's
    // sample so that both cases are checked at the same points.
    for (int i = at; i < at + 480; ++i)
        click.setSample (0, i, 0.5f);
    itest::writeWav (f.path ("sc.wav"), click, rate);

    const Case cases[] {
        { "note", { "--set", "trigger=MIDI", "--notes", "0.5:127" } },
        { "sidechain", { "--set", "trigger=AUDIO", "--sidechain", f.path ("sc.wav") } },
    };

    for (const auto& c : cases)
    {
        const auto out = render (f, input, rate, c.args);
        // Every sample before the trigger must be exactly the input, which shows that neither
        // trigger acts early; 480 samples after it the level must be below 0.1.
        for (int i = 0; i < at; ++i)
            ASSERT_EQ (out.samples.getSample (0, i), 0.5f) << c.name << ": untouched before the trigger, at " << i;
        EXPECT_LT (out.samples.getSample (0, at + 480), 0.1f) << c.name << ": ducked 10 ms after it";
    }
}

TEST (HostTool, AStoppedTransportHoldsTheLevel)
{
    SKIP_WITHOUT_ENGINE();

    const TempFolder f;
    // With the transport stopped at ppq 0.3 the gain must freeze: by sample 24000 the level is
    // below the 0.49 input and it stays within 1e-6 of that value to the end.
    const auto out = render (f, itest::constant (1, 48000, 0.5f), 48000.0, { "--stopped", "--start-ppq", "0.3" });
    const auto settled = out.samples.getSample (0, 24000);
    EXPECT_LT (settled, 0.49f);
    for (int i = 24000; i < 48000; ++i)
        ASSERT_NEAR (out.samples.getSample (0, i), settled, 1.0e-6f) << i;

    // Playing, the same start pumps.
    const auto playing = render (f, itest::constant (1, 48000, 0.5f), 48000.0, { "--start-ppq", "0.3" });
    // Playing from the same position, the second half must swing at least 0.1 above the frozen
    // level, so the stopped run's steadiness comes from the stopped transport and not from the
    // start position.
    EXPECT_GT (playing.samples.getMagnitude (0, 24000, 24000) - settled, 0.1f);
}
