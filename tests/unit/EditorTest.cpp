/*
 * Checks the plugin editor against a real processor, with a test web-view backend that records
 * everything the editor sends to the page and lets the test post messages as if they came from the
 * page. The fixture prepares the processor and plays a few blocks before it builds the editor. It
 * then drains the page's events so each test sees only what it triggers. Native functions are
 * called with the same JSON message the bridge library posts, and each reply is matched by its
 * result id. The 30 Hz timer is ticked by hand, so live-state output does not depend on wall-clock
 * time.
 */
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <BinaryData.h>
#include <tandrel_TestWebViewBackend.h>
#include <gtest/gtest.h>

#include <algorithm>

using tandrel::webview::TestWebViewBackend;

namespace
{
// An editor on a processor that has run a few blocks, with a test backend standing in for the page.
struct EditorFixture : public ::testing::Test
{
    EditorFixture()
    {
        // The processor is prepared before any block runs; playSine then feeds 8 blocks (2048
        // samples), so the editor opens on a processor that has already processed audio.
        processor.prepareToPlay (48000.0, 256);
        playSine (8);

        editor = std::make_unique<TandrelAudioProcessorEditor> (processor);
        page = backendScope.get();
        // Drops whatever the page received while the editor was being built, so later checks see
        // only what each test causes.
        page->takeEvents();
    }

    // Calls a native function the way the bridge library does and returns the completion's result.
    juce::var invoke (const char* name, const char* params)
    {
        // Each call gets a fresh id, and only a completion carrying that promiseId counts as its
        // answer.
        const auto id = nextPromise++;
        page->postMessageFromPage (juce::String (R"({"eventId":"__juce__invoke","payload":{"name":")") + name
                                   + R"(","params":)" + params + R"(,"resultId":)" + juce::String (id) + "}}");

        // A sentinel string, so a missing completion cannot be confused with a void result, which
        // stays void.
        juce::var result = "<no completion>";
        int completions = 0;
        // The events are taken right after posting, so the completion must arrive during
        // postMessageFromPage. All other events are discarded here.
        for (const auto& e : page->takeEvents())
            if (e.eventId == "__juce__complete" && (int) e.payload["promiseId"] == id)
            {
                result = e.payload["result"];
                ++completions;
            }
        // Exactly one completion is expected. Zero means the call was never answered, and two
        // means it was answered twice.
        EXPECT_EQ (completions, 1) << name;
        return result;
    }

    // One tick of the editor's 30 Hz timer, run by hand so the test doesn't depend on time.
    // (The timer is a private base; a C-style cast reaches it.)
    void tick() { ((juce::Timer*) editor.get())->timerCallback(); }

    // Blocks of a 0.5 sine, 256 samples each, on both channels.
    void playSine (int numBlocks)
    {
        // One buffer is reused for every block. Its samples use the running index block * 256 + i,
        // so the sine continues across block edges: block 1, sample 0 is 0.5 * sin(12.8).
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        for (int block = 0; block < numBlocks; ++block)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (ch, i, 0.5f * std::sin ((float) (block * 256 + i) * 0.05f));
            // No MIDI is sent; the buffer is overwritten on the next pass, so changes made by
            // processBlock do not carry over.
            processor.processBlock (buffer, midi);
        }
    }

    // Drains every pending event and keeps only the ones with this id. Events with other ids are
    // lost, so a second call cannot see the same events again.
    std::vector<TestWebViewBackend::PageEvent> eventsFor (const juce::String& id)
    {
        std::vector<TestWebViewBackend::PageEvent> matching;
        for (auto& e : page->takeEvents())
            if (e.eventId == id)
                matching.push_back (std::move (e));
        return matching;
    }

    // Declared first, so it is built before the editor and destroyed after it.
    TandrelAudioProcessor processor;
    // Members are built in declaration order and destroyed in reverse, so this scope exists before
    // the editor is made and ends only after the editor is gone.
    TestWebViewBackend::Scope backendScope;
    std::unique_ptr<TandrelAudioProcessorEditor> editor;
    TestWebViewBackend* page = nullptr;
    // Counts up for each invoke, so ids stay distinct within one test.
    int nextPromise = 0;
};

// Numbers reach the page as JSON text; each must come back as the single-precision value it was
// widened from.
float asFloat (const juce::var& v) { return (float) (double) v; }

// Decodes the resource bytes as UTF-8 with an explicit length, so the data needs no terminating
// null.
juce::String text (const std::optional<web::WebBrowserComponent::Resource>& r)
{
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (r->data.data()), (int) r->data.size());
}
} // namespace

// Each key must map to non-empty data and to its original filename. An unknown key returns null
// and writes 0 into size; size starts at -1 to show that it really is written.
TEST (EditorResources, EmbeddedFilesUnderTheirKeys)
{
    const std::pair<const char*, const char*> files[] {
        { "index_html", "index.html" },
        { "tandrel_js", "tandrel.js" },
        { "index_js", "index.js" },
        { "check_native_interop_js", "check_native_interop.js" },
    };

    for (const auto& [key, name] : files)
    {
        int size = 0;
        EXPECT_NE (BinaryData::getNamedResource (key, size), nullptr) << key;
        EXPECT_GT (size, 0) << key;
        EXPECT_STREQ (BinaryData::getNamedResourceOriginalFilename (key), name);
    }

    int size = -1;
    EXPECT_EQ (BinaryData::getNamedResource ("missing_js", size), nullptr);
    EXPECT_EQ (size, 0);
    EXPECT_EQ (BinaryData::getNamedResourceOriginalFilename ("missing_js"), nullptr);
}

// Only the last path segment picks the file. An empty path or a trailing slash gives index.html, a
// query string is ignored, and a hyphenated name finds its underscored key. The name match is
// case-sensitive, and a fragment is not stripped.
TEST_F (EditorFixture, ResourcesResolveByTheLastPathSegment)
{
    struct Case { const char* url; const char* key; const char* mime; };
    const Case found[] {
        { "/", "index_html", "text/html" },
        { "", "index_html", "text/html" },
        { "/some/folder/", "index_html", "text/html" },
        { "/tandrel.js", "tandrel_js", "text/javascript" },
        { "/tandrel.js?v=2", "tandrel_js", "text/javascript" },
        { "/js/juce/index.js", "index_js", "text/javascript" },
        { "/any/folder/index.js", "index_js", "text/javascript" },
        { "/js/juce/check_native_interop.js", "check_native_interop_js", "text/javascript" },
        { "/js/juce/check-native-interop.js", "check_native_interop_js", "text/javascript" },
    };

    for (const auto& c : found)
    {
        const auto resource = editor->getResource (c.url);
        ASSERT_TRUE (resource.has_value()) << c.url;
        EXPECT_EQ (resource->mimeType, c.mime) << c.url;

        int size = 0;
        const auto* data = BinaryData::getNamedResource (c.key, size);
        // The lengths must match before memcmp, so the comparison covers the whole embedded file
        // and nothing more.
        ASSERT_EQ ((int) resource->data.size(), size) << c.url;
        EXPECT_EQ (std::memcmp (resource->data.data(), data, (size_t) size), 0) << c.url;
    }

    for (const auto* url : { "/INDEX.HTML", "/index.html#top", "/nothing.css", "/../../etc/passwd" })
        EXPECT_FALSE (editor->getResource (url).has_value()) << url;

    // The root page must refer to tandrel.js, which the case table shows resolving.
    EXPECT_TRUE (text (editor->getResource ("/")).contains ("tandrel.js"));
}

TEST_F (EditorFixture, OpensAtItsSizeWithinItsLimitsAndLoadsTheRoot)
{
    // Default size is 960 x 464; the limits checked below are 520..1600 wide and 252..780 high.
    EXPECT_EQ (editor->getWidth(), 960);
    EXPECT_EQ (editor->getHeight(), 464);
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 520);
    EXPECT_EQ (constrainer->getMinimumHeight(), 252);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1600);
    EXPECT_EQ (constrainer->getMaximumHeight(), 780);
    EXPECT_TRUE (editor->isResizable());

    // 100 x 100 is raised to 520 x 252, 3000 x 2000 is cut to 1600 x 780, and 1200 x 600 fits
    // unchanged. After each resize the view, child 0, must fill the editor.
    for (const auto& [w, h] : { std::pair { 100, 100 }, std::pair { 3000, 2000 }, std::pair { 1200, 600 } })
    {
        editor->setBoundsConstrained ({ 0, 0, w, h });
        EXPECT_EQ (editor->getWidth(), juce::jlimit (520, 1600, w));
        EXPECT_EQ (editor->getHeight(), juce::jlimit (252, 780, h));
        auto* view = editor->getChildComponent (0);
        ASSERT_NE (view, nullptr);
        EXPECT_EQ (view->getBounds(), editor->getLocalBounds());
    }

    ASSERT_FALSE (page->getLoadedUrls().isEmpty());
    // The first URL the view loads is the resource provider root, which getResource answers with
    // index.html.
    EXPECT_EQ (page->getLoadedUrls()[0], web::WebBrowserComponent::getResourceProviderRoot());
}

TEST_F (EditorFixture, GetShapesSamplesEveryBuiltInTable)
{
    const auto shapes = invoke ("getShapes", "[]");
    ASSERT_TRUE (shapes.isArray());
    // Six built-in shapes, each sent as 64 points plus its nodes.
    ASSERT_EQ (shapes.size(), 6);

    const float firstLevels[] { 0.0f, 0.0f, 1.0f, 1.0f, 0.2f, 1.0f };
    for (int s = 0; s < 6; ++s)
    {
        const auto& table = processor.curveLibrary().shapeTables[(size_t) s];
        const auto& pts = shapes[s]["pts"];
        ASSERT_EQ (pts.size(), 64);
        // The first and last points both equal table entry 0, so the drawn shape closes on itself.
        // Points 1 and 62 come from entries 32 and 2015.
        EXPECT_EQ (asFloat (pts[0]), table[0]);
        EXPECT_EQ (asFloat (pts[63]), table[0]);
        // The expected starting level for each of the six shapes, in order.
        EXPECT_EQ (asFloat (pts[0]), firstLevels[s]);
        EXPECT_EQ (asFloat (pts[1]), table[32]);
        EXPECT_EQ (asFloat (pts[62]), table[2015]);
        EXPECT_EQ (juce::JSON::toString (shapes[s]["nodes"]), juce::JSON::toString (processor.getShapeNodes (s)));
    }

    // The same answer whatever the parameters and the custom curve.
    processor.apvts.getParameter ("curve")->setValueNotifyingHost (1.0f);
    // Neither the curve parameter nor a custom curve changes the answer, so the built-in shapes
    // are fixed.
    invoke ("setCustomCurve", R"([[[0, 0], [1, 1]], {"interp": "step"}])");
    EXPECT_EQ (juce::JSON::toString (invoke ("getShapes", "[]")), juce::JSON::toString (shapes));
}

TEST_F (EditorFixture, CustomCurveFunctionsForwardAndCompleteWithNull)
{
    // With no custom curve stored yet, the call completes with a void result.
    EXPECT_TRUE (invoke ("getCustomCurve", "[]").isVoid());

    // The nodes alone change nothing.
    EXPECT_TRUE (invoke ("setCustomCurve", "[[[0, 0], [1, 1]]]").isVoid());
    // Nodes without an options object leave nothing published.
    EXPECT_EQ (processor.customTable().published(), nullptr);

    // A third argument is ignored.
    EXPECT_TRUE (invoke ("setCustomCurve", R"([[[0, 1], [0.5, 0]], {"interp": "step"}, 99])").isVoid());
    // With the options object, the curve is published and takes its step mode from interp.
    EXPECT_NE (processor.customTable().published(), nullptr);
    EXPECT_TRUE (processor.customTable().isStep());

    const auto stored = invoke ("getCustomCurve", "[]");
    EXPECT_EQ (stored["interp"].toString(), "step");
    // The nodes come back exactly as they were sent.
    EXPECT_EQ (juce::JSON::toString (stored["nodes"], true), "[[0, 1], [0.5, 0]]");

    // Void results travel as null, never as undefined.
    for (const auto& script : page->getEvaluatedScripts())
        EXPECT_FALSE (script.contains ("undefined")) << script;
}

TEST_F (EditorFixture, UserShapeFunctionsUseTheFile)
{
    // HOME points at a fresh temp directory, so the shapes file lands under it and the real one is
    // left alone.
    const auto home = juce::File::createTempFile ("tandrel-home");
    home.createDirectory();
    const juce::String oldHome = std::getenv ("HOME");
    // setenv is POSIX. The old value is restored at the end of the test.
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    const auto file = home.getChildFile (".config/tandrel/shapes.json");

    EXPECT_EQ (juce::JSON::toString (invoke ("getUserShapes", "[]"), true), "[]");
    // Storing an empty list writes no file.
    EXPECT_TRUE (invoke ("setUserShapes", "[]").isVoid());
    EXPECT_FALSE (file.exists());

    // The first argument is the list of shapes itself; the call writes it to
    // .config/tandrel/shapes.json.
    EXPECT_TRUE (invoke ("setUserShapes", R"([[{"nodes": [[0, 0], [1, 1]], "interp": "smooth"}]])").isVoid());
    EXPECT_TRUE (file.existsAsFile());
    const auto list = invoke ("getUserShapes", "[]");
    ASSERT_EQ (list.size(), 1);
    EXPECT_EQ (list[0]["interp"].toString(), "smooth");

    setenv ("HOME", oldHome.toRawUTF8(), 1);
    home.deleteRecursively();
}

TEST_F (EditorFixture, RelaysFollowTheirParametersBothWays)
{
    struct RelayCase
    {
        const char* id;
        const char* eventId;
        const char* pageValue; // what the page sends
        // Sliders here send the value that ends up as the plain value. Combo boxes send a 0..1
        // fraction, so 1 lands on the last choice (rate 4, curve 6) and 0.5 on a middle one
        // (ratemod 1, trigger 1).
        float expectedPlain;   // the parameter afterwards
    };
    const RelayCase cases[] {
        { "mix", "__juce__slidermix", "0.25", 0.25f },
        { "band", "__juce__sliderband", "0.5", 0.5f },
        { "swing", "__juce__sliderswing", "0.75", 0.75f },
        { "nudge", "__juce__slidernudge", "-0.25", -0.25f },
        { "rate", "__juce__comboBoxrate", "1", 4.0f },
        { "ratemod", "__juce__comboBoxratemod", "0.5", 1.0f },
        { "curve", "__juce__comboBoxcurve", "1", 6.0f },
        { "trigger", "__juce__comboBoxtrigger", "0.5", 1.0f },
        { "dynamic", "__juce__toggledynamic", "true", 1.0f },
    };

    for (const auto& c : cases)
    {
        // Page to parameter, echoed back.
        page->postMessageFromPage (juce::String (R"({"eventId":")") + c.eventId
                                   + R"(","payload":{"eventType":"valueChanged","value":)" + c.pageValue + "}}");
        // The raw parameter value is its plain value, so a combo box check compares choice
        // indices.
        EXPECT_FLOAT_EQ (processor.apvts.getRawParameterValue (c.id)->load(), c.expectedPlain) << c.id;
        // Changing a parameter from the page must also be echoed back to the page on the same
        // event id.
        EXPECT_FALSE (eventsFor (c.eventId).empty()) << c.id << ": no echo";

        // Host to page.
        auto* param = processor.apvts.getParameter (c.id);
        // Going back to the default from the host side must send the page a fresh valueChanged.
        param->setValueNotifyingHost (param->getDefaultValue());
        const auto events = eventsFor (c.eventId);
        ASSERT_FALSE (events.empty()) << c.id;
        EXPECT_EQ (events.back().payload["eventType"].toString(), "valueChanged") << c.id;
    }

    // Parameters without a control never reach the page.
    processor.apvts.getParameter ("depth")->setValueNotifyingHost (0.3f);
    for (const auto& e : page->takeEvents())
        EXPECT_FALSE (e.eventId.containsIgnoreCase ("depth"));
}

TEST_F (EditorFixture, SliderDragsAreHostGestures)
{
    // Counts gesture begins and ends separately from value changes on one parameter.
    struct GestureCounter : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override { ++changes; }
        void parameterGestureChanged (int, bool starting) override { (starting ? begins : ends)++; }
        int begins = 0, ends = 0, changes = 0;
    } counter;

    auto* mix = processor.apvts.getParameter ("mix");
    mix->addListener (&counter);

    const auto send = [this] (const char* payload)
    { page->postMessageFromPage (juce::String (R"({"eventId":"__juce__slidermix","payload":)") + payload + "}"); };

    // Start, two moves, end: this should reach the host as exactly one gesture holding two
    // changes, ending at 0.3.
    send (R"({"eventType":"sliderDragStarted"})");
    send (R"({"eventType":"valueChanged","value":0.4})");
    send (R"({"eventType":"valueChanged","value":0.3})");
    send (R"({"eventType":"sliderDragEnded"})");

    EXPECT_EQ (counter.begins, 1);
    EXPECT_EQ (counter.ends, 1);
    EXPECT_EQ (counter.changes, 2);
    EXPECT_FLOAT_EQ (processor.apvts.getRawParameterValue ("mix")->load(), 0.3f);
    // The listener is a local, so it must be removed before it goes out of scope.
    mix->removeListener (&counter);
}

TEST_F (EditorFixture, LiveStateCarriesTheDisplayValues)
{
    // A few blocks with the editor open fill display bins.
    playSine (4);

    tick();
    const auto events = eventsFor ("liveState");
    ASSERT_FALSE (events.empty());
    const auto& state = events.back().payload;

    const auto& props = state.getDynamicObject()->getProperties();
    const char* keys[] { "phase", "gain", "curve", "wlo", "whi", "sc", "barQuarters" };
    // Exactly seven keys, in this order; the dynamic object keeps insertion order.
    ASSERT_EQ (props.size(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);

    EXPECT_EQ (asFloat (state["phase"]), processor.displayValues().publishedPhase.load());
    EXPECT_EQ (asFloat (state["gain"]), processor.displayValues().publishedGain.load());
    EXPECT_TRUE (state["sc"].isBool());
    EXPECT_EQ (asFloat (state["barQuarters"]), processor.displayValues().barQuarters.load());

    const auto& curve = state["curve"];
    ASSERT_EQ (curve.size(), 160);
    // The curve is sampled from the table being played. Position i / 159 is computed in float and
    // then widened, so it matches the editor's sampling exactly.
    const auto* table = processor.playingTable();
    for (int i = 0; i < 160; ++i)
        ASSERT_EQ (asFloat (curve[i]), ShapeTable::levelAt (table, (double) ((float) i / 159.0f))) << i;
    // Points 0 and 159 sit at positions 0 and 1, which give the same level, so the drawn loop
    // closes.
    EXPECT_EQ (asFloat (curve[0]), asFloat (curve[159]));

    ASSERT_EQ (state["wlo"].size(), 128);
    ASSERT_EQ (state["whi"].size(), 128);
    for (int k = 0; k < 128; ++k)
    {
        EXPECT_EQ (asFloat (state["wlo"][k]), processor.displayValues().waveLow[(size_t) k].load()) << k;
        EXPECT_EQ (asFloat (state["whi"][k]), processor.displayValues().waveHigh[(size_t) k].load()) << k;
    }
    // At least one low bin must be above zero. This shows the blocks played with the editor open
    // were recorded.
    EXPECT_TRUE (std::any_of (processor.displayValues().waveLow.begin(), processor.displayValues().waveLow.end(),
                              [] (const auto& bin) { return bin.load() > 0.0f; }));
}

TEST_F (EditorFixture, HiddenViewDropsLiveState)
{
    auto* view = editor->getChildComponent (0);
    // A hidden view gets no live state on a tick; showing it again brings live state back on the
    // next tick.
    view->setVisible (false);
    tick();
    EXPECT_TRUE (eventsFor ("liveState").empty());

    view->setVisible (true);
    tick();
    EXPECT_FALSE (eventsFor ("liveState").empty());
}

TEST (EditorLifetime, CaptureFlagFollowsTheEditor)
{
    TandrelAudioProcessor processor;
    EXPECT_FALSE (processor.displayValues().captureEnabled.load());

    for (int i = 0; i < 25; ++i)
    {
        // Each pass builds an editor and destroys it at the end of the loop body. The capture flag
        // must be on while an editor exists, across 25 open-and-close cycles.
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        EXPECT_TRUE (processor.displayValues().captureEnabled.load());
        EXPECT_EQ (editor->getWidth(), 960);
    }

    // Once the last editor is gone, capture must be off again.
    EXPECT_FALSE (processor.displayValues().captureEnabled.load());
}
