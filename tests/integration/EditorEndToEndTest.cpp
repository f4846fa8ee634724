// The editor end to end, as a DAW shows it: the bundle hosted through JUCE's VST3 hosting, audio
// playing on a thread of its own, the editor in a window, the real page running in the web engine's
// helper process (the project's WebKitGTK helper shipped in the bundle, or with JUCE 8 JUCE's own).
// Needs an X display (CI gives one with Xvfb) and skips without one, or when the bundle
// was built without the helper.
#include "EditorSupport.h"
#include "IntegrationSupport.h"

#include <optional>
#include <set>
#include <unistd.h>

using itest::bundlePath;

namespace
{
// Sized for a loaded two-core machine, where a web engine may take minutes to start. It only bounds
// the waits, which end as soon as what they wait for has happened.
constexpr double waitLimitSeconds = 300.0;

#if JUCE_MAJOR_VERSION >= 8
// JUCE's web view starts its helper with this argument.
constexpr const char* helperArgument = "--juce-gtkwebkitfork-child";
#else
juce::File helperInBundle()
{
    return juce::File (bundlePath()).getChildFile ("Contents").getChildFile ("x86_64-linux").getChildFile ("tandrel-webview-helper");
}
#endif

// The web-view helpers this process has started and not yet reaped (zombies included); with
// `seen`, the state and command line of every child.
int countHelperProcesses (juce::String* seen = nullptr)
{
    int count = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});

        if (fields.size() <= 2 || fields[2].getIntValue() != (int) ::getpid())
            continue;

       #if JUCE_MAJOR_VERSION >= 8
        // A zombie has no command line left, only the first 15 characters of its program's name,
        // here a temporary file "temp_<8 hex digits>_juce_linux_subprocess". (GTK in this process
        // may leave other children, e.g. gsettings.)
        juce::MemoryBlock commandLine;
        entry.getFile().getChildFile ("cmdline").loadFileAsData (commandLine);
        for (size_t i = 0; i < commandLine.getSize(); ++i)
            if (commandLine[i] == 0)
                commandLine[i] = ' ';
        const auto isHelperName = name.startsWith ("temp_") && name.endsWith ("_j");
        count += (fields[1] == "Z" && isHelperName) || commandLine.toString().contains (helperArgument);
        if (seen != nullptr)
            *seen << "\n" << fields[1] << " (" << name << ") " << commandLine.toString();
       #else
        // The kernel keeps the first 15 characters of a program's name.
        count += name == juce::String ("tandrel-webview-helper").substring (0, 15);
        if (seen != nullptr)
            *seen << "\n" << fields[1] << " (" << name << ")";
       #endif
    }
    return count;
}

// Whether a picture shows the page rather than the editor's plain background fill (fef6f4) or
// an empty window: the page is gradients, glass and text, thousands of colours.
::testing::AssertionResult looksLikeThePage (const juce::Image& image)
{
    if (! image.isValid())
        return ::testing::AssertionFailure() << "no picture";

    std::set<juce::uint32> colours;
    int background = 0;
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = pixels.getPixelColour (x, y);
            colours.insert (c.getARGB() & 0xffffffu);
            background += std::abs (c.getRed() - 0xfe) <= 2 && std::abs (c.getGreen() - 0xf6) <= 2 && std::abs (c.getBlue() - 0xf4) <= 2;
        }

    const auto backgroundShare = (double) background / (image.getWidth() * image.getHeight());
    if (colours.size() >= 1000 && backgroundShare < 0.5)
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << colours.size() << " colours, " << juce::roundToInt (backgroundShare * 100.0)
                                         << "% background fill";
}

juce::var parseJson (const juce::String& text)
{
    if (text == "undefined")
        return juce::var::undefined();

    juce::var wrapped;
    return juce::JSON::parse ("[" + text + "]", wrapped).wasOk() ? wrapped[0] : juce::var ("unparsable: " + text);
}

struct EditorEndToEnd : ::testing::Test
{
    void SetUp() override
    {
        if (! host::hasXDisplay())
            GTEST_SKIP() << "needs an X display";
       #if JUCE_MAJOR_VERSION < 8
        if (! helperInBundle().existsAsFile())
            GTEST_SKIP() << "the bundle has no web-view helper (built without WebKitGTK)";
       #endif

        host::ignoreXErrors();
        ASSERT_EQ (countHelperProcesses(), 0);
    }

    // Runs the message loop until the condition holds; a failure says what was awaited.
    static ::testing::AssertionResult waitUntil (const juce::String& what, const std::function<bool()>& condition)
    {
        if (host::runMessageLoopUntil (condition, waitLimitSeconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << waitLimitSeconds << " s for " << what;
    }

    // The value of a script run in the page, or "error: ..." when it threw.
    static juce::var runInPage (host::WebViewProbe& probe, const juce::String& script)
    {
        // Shared, since the answer may come after this call has given up waiting.
        auto answer = std::make_shared<std::optional<juce::var>>();
        if (! probe.evaluate (script, [answer] (bool ok, const juce::String& text)
                              { *answer = ok ? parseJson (text) : juce::var ("error: " + text); }))
            return "error: no web view";

        host::runMessageLoopUntil ([&] { return answer->has_value(); }, waitLimitSeconds);
        return answer->has_value() ? **answer : juce::var ("error: no answer within " + juce::String (waitLimitSeconds) + " s");
    }

    // Runs a script in the page until its value satisfies the condition.
    template <typename Condition>
    static ::testing::AssertionResult waitForPage (host::WebViewProbe& probe, const juce::String& script, Condition&& condition)
    {
        juce::var last;
        if (host::runMessageLoopUntil ([&]
            {
                last = runInPage (probe, script);
                if (condition (last))
                    return true;
                host::runMessageLoopFor (0.05);
                return false;
            }, waitLimitSeconds))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "waited " << waitLimitSeconds << " s for the page's answer to " << script
                                             << " to be as expected; the last was " << juce::JSON::toString (last);
    }

    static ::testing::AssertionResult waitForPageTrue (host::WebViewProbe& probe, const juce::String& script)
    {
        return waitForPage (probe, script, [] (const juce::var& v) { return v.isBool() && (bool) v; });
    }
};
} // namespace

TEST_F (EditorEndToEnd, ThePageRunsAndFollowsTheParametersBothWaysWhileAudioPlays)
{
    auto plugin = itest::loadPlugin();
    host::WebViewProbe probe (bundlePath());
    if (! probe.isAvailable())
        GTEST_FAIL() << "the bundle exports no web-view probe";

    juce::StringArray trace;
    probe.setTrace ([&] (const juce::String& kind, const juce::String& text) { trace.add (kind + " " + text); });

    const auto count = [&] (const juce::String& record)
    {
        return (int) std::count (trace.begin(), trace.end(), record);
    };
    const auto pageSent = [&] (const juce::String& eventId, const juce::String& payloadPart)
    {
        for (const auto& record : trace)
            if (record.startsWith ("page ") && record.contains ("\"eventId\":\"" + eventId + "\"") && record.contains (payloadPart))
                return true;
        return false;
    };

    {
        host::PlayingAudio audio (*plugin, 48000.0, 512);
        host::EditorWindow window (*plugin);
        EXPECT_EQ (window.getEditor().getBounds().getWidth(), 960);
        EXPECT_EQ (window.getEditor().getBounds().getHeight(), 464);

        // The page loads from the bundle's resources, and its start-up calls reach the plug-in:
        // every relay asks for its control's state, and the three native functions are called
        // (and answered).
        const juce::StringArray relays { "__juce__slidermix", "__juce__sliderband", "__juce__sliderswing", "__juce__slidernudge",
                                         "__juce__comboBoxrate", "__juce__comboBoxratemod", "__juce__comboBoxcurve",
                                         "__juce__comboBoxtrigger", "__juce__toggledynamic" };
        const juce::StringArray functions { "getCustomCurve", "getShapes", "getUserShapes" };
        const auto startedUp = [&]
        {
            for (const auto& relay : relays)
                if (! pageSent (relay, R"("eventType":"requestInitialUpdate")"))
                    return false;
            for (const auto& function : functions)
                if (! pageSent ("__juce__invoke", "\"name\":\"" + function + "\""))
                    return false;
            return count ("event __juce__complete") >= functions.size();
        };
        ASSERT_TRUE (waitUntil ("the page's start-up calls and their answers", startedUp)) << trace.joinIntoString ("\n");

        for (const auto* resource : { "/", "/tandrel.js", "/js/juce/index.js", "/js/juce/check_native_interop.js" })
            EXPECT_TRUE (trace.contains (juce::String ("resource 200 ") + resource)) << resource;

        // liveState frames go out and the page draws them: the waveform of the audio that plays,
        // and a playhead that moves.
        const auto framesBefore = count ("event liveState");
        EXPECT_TRUE (waitUntil ("ten liveState frames", [&] { return count ("event liveState") >= framesBefore + 10; }));
        EXPECT_TRUE (waitForPageTrue (probe, "(() => { const p = document.querySelectorAll('#wave path');"
                                             " return p.length === 2 && p[1].getAttribute('d').length > 0; })()"));

        const auto playhead = "document.getElementById('playhead').getAttribute('x1')";
        const auto firstPosition = runInPage (probe, playhead);
        ASSERT_TRUE (firstPosition.isString()) << juce::JSON::toString (firstPosition);
        EXPECT_TRUE (waitForPage (probe, playhead, [&] (const juce::var& v) { return v.isString() && v != firstPosition; }));

        // A change made on the page reaches the host as a parameter change: a click on the toggle
        // and on a segment, and a drag on a slider to a quarter of its track.
        struct PageEdit
        {
            const char* script;
            const char* parameter;
            float normalised;
        };
        const PageEdit pageEdits[] {
            { "document.getElementById('dynBtn').click()", "dynamic", 1.0f },
            { "document.querySelector('#rateSeg [data-rate=\"1/16\"]').click()", "rate", 0.0f },
            { "(() => { const t = document.getElementById('bandTrack'), r = t.getBoundingClientRect();"
              " const at = { clientX: r.left + 0.25 * r.width, clientY: r.top + r.height / 2, pointerId: 1, bubbles: true };"
              " t.dispatchEvent(new PointerEvent('pointerdown', at)); window.dispatchEvent(new PointerEvent('pointerup', at)); })()",
              "band", 0.25f },
        };
        for (const auto& edit : pageEdits)
        {
            auto* parameter = host::findParameter (*plugin, edit.parameter);
            ASSERT_NE (parameter, nullptr) << edit.parameter;
            EXPECT_GT (std::abs (parameter->getValue() - edit.normalised), 0.1f) << edit.parameter << " starts elsewhere";

            const auto outcome = runInPage (probe, edit.script);
            EXPECT_FALSE (outcome.toString().startsWith ("error")) << outcome.toString();
            EXPECT_TRUE (waitUntil (juce::String (edit.parameter) + " to follow the page",
                                    [&] { return std::abs (parameter->getValue() - edit.normalised) < 0.01f; }))
                << edit.parameter << " is at " << parameter->getValue();
        }

        // A change the host makes reaches the page's controls.
        struct HostEdit
        {
            const char* parameter;
            const char* value;
            const char* pageShows;
        };
        const HostEdit hostEdits[] {
            { "mix", "0.25", "document.getElementById('mixVal').textContent === '25%'" },
            { "rate", "1/2", "document.querySelector('#rateSeg [data-rate=\"1/2\"]').classList.contains('on')" },
            { "dynamic", "Off", "document.getElementById('dynBtn').classList.contains('off')" },
        };
        for (const auto& edit : hostEdits)
        {
            auto* parameter = host::findParameter (*plugin, edit.parameter);
            ASSERT_NE (parameter, nullptr) << edit.parameter;
            EXPECT_FALSE (runInPage (probe, edit.pageShows).equalsWithSameType (true)) << edit.parameter << " shows it already";

            parameter->setValueNotifyingHost (host::normalisedValueFor (*parameter, edit.value));
            EXPECT_TRUE (waitForPageTrue (probe, edit.pageShows)) << edit.parameter;
        }

        // The window shows the page (the helper's window embedded in the editor's).
        juce::Image picture;
        EXPECT_TRUE (waitUntil ("a picture of the window that shows the page", [&] { return looksLikeThePage (picture = window.capture()); }))
            << looksLikeThePage (picture).message();
        EXPECT_EQ (picture.getBounds(), juce::Rectangle<int> (0, 0, 960, 464));

        EXPECT_GT (audio.getBlocksProcessed(), 0);
        juce::String children;
        EXPECT_EQ (countHelperProcesses (&children), 1) << children;
    }

    // Closing the editor ends its helper (soon after: it is reaped off the message thread).
    juce::String children;
    EXPECT_TRUE (host::runMessageLoopUntil ([] { return countHelperProcesses() == 0; }, waitLimitSeconds))
        << "the helper was not reaped:" << (countHelperProcesses (&children), children);
    probe.setTrace (nullptr);

    // The host outlives the plug-in: nothing the web engine started is left running into code
    // that went away with it (such threads wake within seconds; ten give them time).
    plugin.reset();
    host::runMessageLoopFor (10.0);
}

// The host tool's command: a picture of the window at the size asked for, showing the page, and
// the trace of the page's start-up and of the liveState stream.
TEST_F (EditorEndToEnd, TheToolSavesAPictureOfThePage)
{
    const itest::TempFolder f;
    const auto run = itest::runTool ({ "editor", bundlePath(), "--screenshot", f.path ("editor.png"), "--size", "800x400",
                                       "--seconds", "1", "--load-timeout", juce::String (waitLimitSeconds), "--trace" });
    ASSERT_EQ (run.status, 0) << run.err;

    const auto picture = juce::ImageFileFormat::loadFrom (f.file ("editor.png"));
    EXPECT_EQ (picture.getBounds(), juce::Rectangle<int> (0, 0, 800, 400));
    EXPECT_TRUE (looksLikeThePage (picture));

    const auto lines = juce::StringArray::fromLines (run.out);
    const auto printed = [&] (const juce::String& start, const juce::String& part)
    {
        return std::any_of (lines.begin(), lines.end(), [&] (const auto& l) { return l.startsWith (start) && l.contains (part); });
    };
    EXPECT_TRUE (printed ("page: ", R"("eventId":"__juce__invoke")") && printed ("page: ", R"("name":"getShapes")"))
        << run.out.substring (0, 4000);
    EXPECT_TRUE (lines.contains ("event: liveState"));
}

// A page that has not loaded within the tool's limit (none can within no time at all) is a
// failure: the picture is still written, stderr says why and the exit status is 3.
TEST_F (EditorEndToEnd, TheToolFailsWhenThePageDidNotLoadInTime)
{
    const itest::TempFolder f;
    const auto run = itest::runTool ({ "editor", bundlePath(), "--screenshot", f.path ("editor.png"), "--seconds", "0",
                                       "--load-timeout", "0" });
    EXPECT_EQ (run.status, 3) << run.err;
    EXPECT_TRUE (run.err.contains ("the page did not load within 0 s")) << run.err;
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (f.file ("editor.png")).getBounds(), juce::Rectangle<int> (0, 0, 960, 464));
}
