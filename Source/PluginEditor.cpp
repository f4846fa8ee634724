/*
 * Hosts a web view whose page files are served from the embedded binary resources, binds nine
 * parameters to that page through relays and their attachments, and answers the page's native
 * calls for shapes, the custom curve and user shapes. A 30 Hz timer packs the processor's
 * published display values, the playing curve and the waveform bins into a "liveState" event. The
 * processor's display capture is switched on for the editor's lifetime: the constructor enables it
 * and the destructor disables it.
 */
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <BinaryData.h>

namespace
{
// The id must name a parameter of the tree, since getParameter returns null for an unknown one.
juce::RangedAudioParameter& parameter (TandrelAudioProcessor& p, const char* id)
{
    return *p.apvts.getParameter (id);
}

// Matched case-insensitively on the extension; any other file goes out as raw bytes.
juce::String mimeTypeFor (const juce::String& name)
{
    if (name.endsWithIgnoreCase (".html")) return "text/html";
    if (name.endsWithIgnoreCase (".js"))   return "text/javascript";
    if (name.endsWithIgnoreCase (".css"))  return "text/css";
    return "application/octet-stream";
}
} // namespace

// The relays are declared before webView, so they already exist when createWebViewOptions hands
// them to the view. The attachments are declared after webView and link each parameter to its
// relay.
TandrelAudioProcessorEditor::TandrelAudioProcessorEditor (TandrelAudioProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      webView (createWebViewOptions()),
      mixAttachment (parameter (p, "mix"), mixRelay, nullptr),
      bandAttachment (parameter (p, "band"), bandRelay, nullptr),
      swingAttachment (parameter (p, "swing"), swingRelay, nullptr),
      nudgeAttachment (parameter (p, "nudge"), nudgeRelay, nullptr),
      rateAttachment (parameter (p, "rate"), rateRelay, nullptr),
      ratemodAttachment (parameter (p, "ratemod"), ratemodRelay, nullptr),
      curveAttachment (parameter (p, "curve"), curveRelay, nullptr),
      triggerAttachment (parameter (p, "trigger"), triggerRelay, nullptr),
      dynamicAttachment (parameter (p, "dynamic"), dynamicRelay, nullptr)
{
    addAndMakeVisible (webView);

    setResizable (true, true);
    setResizeLimits (520, 252, 1600, 780);
    setSize (960, 464);

    // The root's empty last segment is served by getResource as index.html.
    webView.goToURL (web::WebBrowserComponent::getResourceProviderRoot());

    // Drives timerCallback, which sends the live state to the page.
    startTimerHz (30);
    processorRef.setCaptureEnabled (true);
}

TandrelAudioProcessorEditor::~TandrelAudioProcessorEditor()
{
    // Capture is switched off before the timer stops, undoing the constructor in reverse order.
    processorRef.setCaptureEnabled (false);
    stopTimer();
}

web::WebBrowserComponent::Options TandrelAudioProcessorEditor::createWebViewOptions()
{
    using Completion = web::WebBrowserComponent::NativeFunctionCompletion;
    using Args = juce::Array<juce::var>;

    // Every native function calls its completion, with an empty var for the setters. The setters
    // ignore calls that carry too few arguments but still complete.
    return web::WebBrowserComponent::Options {}
        .withNativeIntegrationEnabled()
        .withResourceProvider ([this] (const juce::String& url) { return getResource (url); })
        .withNativeFunction ("getShapes", [this] (const Args&, Completion complete) { complete (getShapes()); })
        .withNativeFunction ("setCustomCurve",
                             [this] (const Args& args, Completion complete)
                             {
                                 if (args.size() >= 2)
                                     processorRef.setCustomCurve (args[0], args[1]);
                                 complete (juce::var());
                             })
        .withNativeFunction ("getCustomCurve",
                             [this] (const Args&, Completion complete) { complete (processorRef.getCustomCurve()); })
        .withNativeFunction ("getUserShapes",
                             [this] (const Args&, Completion complete) { complete (processorRef.getUserShapes()); })
        .withNativeFunction ("setUserShapes",
                             [this] (const Args& args, Completion complete)
                             {
                                 if (args.size() >= 1)
                                     processorRef.setUserShapes (args[0]);
                                 complete (juce::var());
                             })
        .withOptionsFrom (mixRelay)
        .withOptionsFrom (bandRelay)
        .withOptionsFrom (swingRelay)
        .withOptionsFrom (nudgeRelay)
        .withOptionsFrom (rateRelay)
        .withOptionsFrom (ratemodRelay)
        .withOptionsFrom (curveRelay)
        .withOptionsFrom (triggerRelay)
        .withOptionsFrom (dynamicRelay)
        .withOptionsFrom (webEngineLibraries)
        .withOptionsFrom (bridgeProbe); // last: it sees the options above
}

void TandrelAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xfffef6f4));
}

void TandrelAudioProcessorEditor::resized()
{
    webView.setBounds (getLocalBounds());
}

std::optional<web::WebBrowserComponent::Resource> TandrelAudioProcessorEditor::getResource (const juce::String& url)
{
    // Only the last segment without the query is used, so "/js/app.js?v=2" becomes "app.js" and
    // subfolders collapse into one namespace.
    const auto path = url.upToFirstOccurrenceOf ("?", false, false);
    auto name = path.fromLastOccurrenceOf ("/", false, false);
    if (name.isEmpty())
        name = "index.html";

    // Embedded resource names replace '.' and '-' with '_', so "app.js" is looked up as "app_js".
    const auto key = name.replaceCharacter ('.', '_').replaceCharacter ('-', '_');

    int size = 0;
    const auto* data = BinaryData::getNamedResource (key.toRawUTF8(), size);
    // An unknown name yields no resource.
    if (data == nullptr)
        return std::nullopt;

    const auto* bytes = reinterpret_cast<const std::byte*> (data);
    return web::WebBrowserComponent::Resource { std::vector<std::byte> (bytes, bytes + size), mimeTypeFor (name) };
}

juce::var TandrelAudioProcessorEditor::getShapes() const
{
    juce::Array<juce::var> previews;
    const auto& tables = processorRef.curveLibrary().shapeTables;

    // Each shape gets 64 preview values read straight from its table, plus its editable nodes.
    for (size_t s = 0; s < tables.size(); ++s)
    {
        juce::Array<juce::var> pts;
        pts.ensureStorageAllocated (64);
        for (int j = 0; j < 64; ++j)
        {
            // t runs from 0 to 1 inclusive; the wrap turns t = 1 into 0, so j = 63 reads index 0
            // like j = 0. For j = 32, t ≈ 0.508 and the index is 1040. The mask keeps the index
            // within the table.
            const auto t = (float) j / 63.0f;
            const auto f = t - std::floor (t);
            const auto index = (int) (f * 2048.0f) & CurveLibrary::tableMask;
            pts.add ((double) tables[s][(size_t) index]);
        }

        auto* preview = new juce::DynamicObject();
        preview->setProperty ("pts", pts);
        preview->setProperty ("nodes", processorRef.getShapeNodes ((int) s));
        previews.add (juce::var (preview));
    }

    return previews;
}

void TandrelAudioProcessorEditor::timerCallback()
{
    const auto& p = processorRef;
    const auto display = p.displayValues();
    auto* state = new juce::DynamicObject();
    state->setProperty ("phase", (double) display.publishedPhase.load());
    state->setProperty ("gain", (double) display.publishedGain.load());

    juce::Array<juce::var> curve;
    curve.ensureStorageAllocated (160);
    // 160 levels from position 0 to 1; without a table the curve is flat at 1.
    const auto* table = p.playingTable();
    for (int i = 0; i < 160; ++i)
        curve.add (table != nullptr ? (double) ShapeTable::levelAt (table, (float) i / 159.0f) : 1.0);
    state->setProperty ("curve", curve);

    // Each bin is a separate relaxed load, so one array can mix values written at different
    // moments by the audio side.
    const auto bins = [] (const auto& source)
    {
        juce::Array<juce::var> out;
        out.ensureStorageAllocated ((int) source.size());
        for (const auto& bin : source)
            out.add ((double) bin.load (std::memory_order_relaxed));
        return out;
    };
    state->setProperty ("wlo", bins (display.waveLow));
    state->setProperty ("whi", bins (display.waveHigh));
    state->setProperty ("sc", display.sidechainActive.load (std::memory_order_relaxed));
    state->setProperty ("barQuarters", (double) display.barQuarters.load (std::memory_order_relaxed));

    // Nothing is sent while the browser is hidden, although the state is still built every tick.
    webView.emitEventIfBrowserIsVisible ("liveState", juce::var (state));
}
