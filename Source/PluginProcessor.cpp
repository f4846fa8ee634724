#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "SafeJson.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string_view>

const char* const TandrelAudioProcessor::kRateNames[5] = { "1/16", "1/8", "1/4", "1/2", "1/1" };
const char* const TandrelAudioProcessor::kTrigNames[3] = { "SYNC", "MIDI", "AUDIO" };
const double TandrelAudioProcessor::kRateQuarters[5] = { 0.25, 0.5, 1.0, 2.0, 4.0 };

namespace
{
const juce::Identifier customCurveId { "customCurve" };

// The page stores a few kilobytes per shape. A file far larger than any list it writes is not
// read: taking it whole into memory could exhaust the host's.
constexpr juce::int64 maxUserShapesFileBytes = 32 * 1024 * 1024;

juce::File tandrelUserShapesFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("tandrel")
        .getChildFile ("shapes.json");
}

// A coordinate from the page or a stored curve, clamped to 0..1; one that is not a number is taken as 0.
float toUnitCoordinate (const juce::var& v)
{
    const auto f = (float) (double) v;
    return std::isnan (f) ? 0.0f : juce::jlimit (0.0f, 1.0f, f);
}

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

juce::String toJsonText (const juce::var& v)
{
    return juce::JSON::toString (roundedForJson (v), false, 15);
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

//==============================================================================
// Factory presets: complete values for the twelve parameters; the gates also carry their steps.
struct TandrelPreset
{
    const char* name;
    float mix, depth, smooth, band, swing, nudge, lookahead;
    int32_t rate, curve, trigger, ratemod;
    bool dynamic;
    std::vector<std::array<float, 2>> nodes; // [x, y] of a step custom curve; empty for none
};

// n on/off steps as step-curve nodes: node i sits at x = i / n with level step i.
std::vector<std::array<float, 2>> gatePattern (std::initializer_list<int> steps)
{
    std::vector<std::array<float, 2>> nodes;
    nodes.reserve (steps.size());

    const auto n = (float) (int) steps.size();
    int i = 0;
    for (const auto step : steps)
        nodes.push_back ({ (float) i++ / n, (float) step });

    return nodes;
}

const std::vector<TandrelPreset>& tandrelPresets()
{
    //                                     mix    depth  smooth band   swing nudge  look  rate crv trg mod dyn
    static const std::vector<TandrelPreset> presets {
        { "Classic Pump",        1.0f,  1.0f,  0.2f,  1.0f,  0.0f, 0.0f,  0.0f, 2,   0,  0,  0,  false, {} },
        { "Long Pump",           1.0f,  1.0f,  0.22f, 1.0f,  0.0f, 0.0f,  0.0f, 2,   1,  0,  0,  false, {} },
        { "Keep the Air",        1.0f,  1.0f,  0.2f,  0.35f, 0.0f, 0.0f,  0.0f, 2,   0,  0,  0,  false, {} },
        { "Pre-Duck",            1.0f,  1.0f,  0.2f,  1.0f,  0.0f, 0.15f, 0.0f, 2,   0,  0,  0,  false, {} },
        { "Subtle Glue",         0.45f, 0.6f,  0.35f, 1.0f,  0.0f, 0.0f,  0.0f, 2,   0,  0,  0,  false, {} },
        { "Trance Gate 1/8",     1.0f,  1.0f,  0.1f,  1.0f,  0.0f, 0.0f,  0.0f, 1,   6,  0,  0,  false,
          gatePattern ({ 0, 1, 0, 1, 0, 1, 0, 1 }) },
        { "Trance Gate 1/16",    1.0f,  1.0f,  0.1f,  1.0f,  0.0f, 0.0f,  0.0f, 0,   6,  0,  0,  false,
          gatePattern ({ 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 }) },
        { "Stutter",             1.0f,  1.0f,  0.1f,  1.0f,  0.0f, 0.0f,  0.0f, 1,   6,  0,  0,  false,
          gatePattern ({ 1, 0, 1, 1, 0, 1, 0, 1 }) },
    };
    return presets;
}

//==============================================================================
// The saved document holds two levels of elements; anything deeper is not a state of ours.
constexpr int maxStateDepth = 16;

// A strict reader for the XML that copyXmlToBinary writes: an optional declaration, then elements
// with quoted attributes and known entities, whitespace between them and nothing else. JUCE 7's own
// parser is lenient and stumbles on much else: it takes a malformed tag for a finished element and
// reads on, loops forever on some text after a processing instruction or on a text '&' that no ';'
// follows, expands a DTD's entities (which may refer to themselves) and descends once per nested
// element. Text that passes here is read by it plainly. Works on bytes: the markup is ASCII, and
// the bytes of a multi-byte UTF-8 character never equal it.
class StrictXmlCheck
{
public:
    static bool accepts (const char* text, int maxDepth)
    {
        StrictXmlCheck check { text };
        check.skipWhitespace();
        if (check.startsWith ("<?xml"))
        {
            const auto* end = std::strstr (check.p, "?>");
            if (end == nullptr)
                return false;
            check.p = end + 2;
            check.skipWhitespace();
        }

        if (! check.element (maxDepth))
            return false;

        check.skipWhitespace();
        return *check.p == 0;
    }

private:
    explicit StrictXmlCheck (const char* text) : p (text) {}

    static bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == ':' || c == '.';
    }

    static bool isWhitespace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool startsWith (const char* s) const { return std::strncmp (p, s, std::strlen (s)) == 0; }

    bool skipWhitespace()
    {
        const auto* start = p;
        while (isWhitespace (*p))
            ++p;
        return p != start;
    }

    std::string_view name()
    {
        const auto* start = p;
        while (isNameChar (*p))
            ++p;
        return { start, (size_t) (p - start) };
    }

    // &amp; &lt; &gt; &quot; &apos; &#N; &#xH; of a character that exists.
    bool entity()
    {
        ++p; // '&'
        for (const auto* known : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            if (startsWith (known))
            {
                p += std::strlen (known);
                return true;
            }

        if (*p++ != '#')
            return false;

        const bool hex = *p == 'x' || *p == 'X';
        if (hex)
            ++p;

        long code = 0;
        int digits = 0;
        for (;; ++p, ++digits)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) *p);
            if (digit < 0 || (! hex && digit > 9) || digits > 7)
                break;
            code = code * (hex ? 16 : 10) + digit;
        }

        return digits > 0 && *p++ == ';' && code > 0 && code <= 0x10ffff;
    }

    bool attributeValue()
    {
        const auto quote = *p++;
        while (*p != quote)
        {
            if (*p == 0 || *p == '<')
                return false;
            if (*p == '&')
            {
                if (! entity())
                    return false;
            }
            else
            {
                ++p;
            }
        }
        ++p;
        return true;
    }

    bool element (int depthLeft)
    {
        if (depthLeft <= 0 || *p++ != '<')
            return false;

        const auto tag = name();
        if (tag.empty())
            return false;

        for (;;)
        {
            const bool spaced = skipWhitespace();

            if (startsWith ("/>"))
            {
                p += 2;
                return true;
            }

            if (*p == '>')
            {
                ++p;
                break;
            }

            // name="value" or name='value', after whitespace
            if (! spaced || name().empty())
                return false;
            skipWhitespace();
            if (*p++ != '=')
                return false;
            skipWhitespace();
            if ((*p != '"' && *p != '\'') || ! attributeValue())
                return false;
        }

        for (;;)
        {
            skipWhitespace();

            if (startsWith ("</"))
            {
                p += 2;
                if (name() != tag)
                    return false;
                skipWhitespace();
                return *p++ == '>';
            }

            if (*p != '<' || ! element (depthLeft - 1))
                return false;
        }
    }

    const char* p;
};

// JUCE's parser keeps an attribute given twice in an element, and the tree made from it would
// then hold both: a restore reads the first, the next save writes the last. JUCE never writes
// such a document.
bool repeatsAnAttribute (const juce::XmlElement& element)
{
    std::set<juce::String> names;
    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (! names.insert (element.getAttributeName (i)).second)
            return true;

    for (const auto* child : element.getChildIterator())
        if (repeatsAnAttribute (*child))
            return true;

    return false;
}

// The document in a block that copyXmlToBinary wrote: magic number, text length, UTF-8 text and a
// terminating zero. A block whose declared text length does not match its size is not read:
// JUCE's lenient parser would take a truncated block for a shorter, well-formed document (a root
// without its children) and the restore would silently reset parameters.
std::unique_ptr<juce::XmlElement> readStateDocument (const void* data, int sizeInBytes)
{
    constexpr int headerBytes = 8;

    if (data == nullptr || sizeInBytes <= headerBytes)
        return {};

    const auto textLength = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if ((juce::uint64) textLength + headerBytes + 1 != (juce::uint64) sizeInBytes)
        return {};

    // The text must be well-formed UTF-8 (JUCE walks it character by character, and a malformed
    // sequence can walk past its end) and XML of the saved document's plain kind. Nothing is read
    // past a zero.
    const auto* text = static_cast<const char*> (data) + headerBytes;
    if (! juce::CharPointer_UTF8::isValidString (text, (int) textLength)
        || ! StrictXmlCheck::accepts (juce::String::fromUTF8 (text, (int) textLength).toRawUTF8(), maxStateDepth))
        return {};

    auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);
    if (xml != nullptr && repeatsAnAttribute (*xml))
        return {};
    return xml;
}

// Makes a restored tree name every parameter with a number, so that replaceState leaves the ones
// the document does not name at their current values. On its own, JUCE 7 gives such a parameter
// a fresh child without a value and so resets it to its default; and a value that reads as NaN
// ("nan") would pass its range check and reach the audio. Both get the current value instead.
void completeRestoredTree (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& apvts,
                           const juce::Array<juce::AudioProcessorParameter*>& parameters)
{
    static const juce::Identifier idKey { "id" }, valueKey { "value" }, paramType { "PARAM" };

    for (auto* parameter : parameters)
    {
        const auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        if (ranged == nullptr)
            continue;

        const auto current = apvts.getRawParameterValue (ranged->paramID)->load();
        bool named = false;

        // Every child naming the parameter counts: with several, JUCE takes the last.
        for (auto child : tree)
        {
            if (child.getProperty (idKey).toString() != ranged->paramID)
                continue;

            named = true;
            if (child.hasProperty (valueKey) && std::isnan ((double) child.getProperty (valueKey)))
                child.setProperty (valueKey, current, nullptr);
        }

        if (! named)
        {
            juce::ValueTree child (paramType);
            child.setProperty (idKey, ranged->paramID, nullptr);
            child.setProperty (valueKey, current, nullptr);
            tree.appendChild (child, nullptr);
        }
    }
}
} // namespace

TandrelAudioProcessor::TandrelAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)
                                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)),
      apvts (*this, nullptr, "PARAMS", createParameterLayout())
{
    mixParam = apvts.getRawParameterValue ("mix");
    depthParam = apvts.getRawParameterValue ("depth");
    smoothParam = apvts.getRawParameterValue ("smooth");
    rateParam = apvts.getRawParameterValue ("rate");
    curveParam = apvts.getRawParameterValue ("curve");
    bandParam = apvts.getRawParameterValue ("band");
    dynamicParam = apvts.getRawParameterValue ("dynamic");
    triggerParam = apvts.getRawParameterValue ("trigger");
    lookaheadParam = apvts.getRawParameterValue ("lookahead");
    ratemodParam = apvts.getRawParameterValue ("ratemod");
    swingParam = apvts.getRawParameterValue ("swing");
    nudgeParam = apvts.getRawParameterValue ("nudge");

    numBuiltInShapes = (int32_t) curves.shapeTables.size();

    currentShapeIndex = juce::jlimit (0, numBuiltInShapes - 1, (int) curveParam->load());
    engine.table.store (curves.shapeTables[(size_t) currentShapeIndex].data(), std::memory_order_relaxed);
    engine.mask = CurveLibrary::tableMask;
}

TandrelAudioProcessor::~TandrelAudioProcessor() = default;

juce::AudioProcessorValueTreeState::ParameterLayout TandrelAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    const auto unit = [] { return juce::NormalisableRange<float> (0.0f, 1.0f); };
    const auto toList = [] (const auto& names)
    {
        juce::StringArray list;
        for (const auto* name : names)
            list.add (name);
        return list;
    };

    auto curveChoices = CurveLibrary::shapeNames();
    curveChoices.add ("Custom");

    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "mix", 1 }, "Mix", unit(), 1.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "depth", 1 }, "Depth", unit(), 1.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "smooth", 1 }, "Smooth", unit(), 0.2f));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "rate", 1 }, "Rate", toList (kRateNames), 2));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "ratemod", 1 }, "Rate Mod",
                                                              juce::StringArray { "Straight", "Triplet", "Dotted" }, 0));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "swing", 1 }, "Swing", unit(), 0.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "nudge", 1 }, "Nudge",
                                                             juce::NormalisableRange<float> (-0.5f, 0.5f), 0.0f));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "curve", 1 }, "Curve", curveChoices, 0));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "band", 1 }, "Band", unit(), 1.0f));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "dynamic", 1 }, "Dynamic Mode", false));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "trigger", 1 }, "Trigger", toList (kTrigNames), 0));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "lookahead", 1 }, "Lookahead",
                                                             juce::NormalisableRange<float> (0.0f, 12.0f, 0.1f), 0.0f));
    return layout;
}

//==============================================================================
const juce::String TandrelAudioProcessor::getName() const { return "tandrel"; }
void TandrelAudioProcessor::releaseResources() {}
double TandrelAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool TandrelAudioProcessor::acceptsMidi() const { return true; }
bool TandrelAudioProcessor::producesMidi() const { return false; }
bool TandrelAudioProcessor::isMidiEffect() const { return false; }
bool TandrelAudioProcessor::hasEditor() const { return true; }
juce::AudioProcessorEditor* TandrelAudioProcessor::createEditor() { return new TandrelAudioProcessorEditor (*this); }

bool TandrelAudioProcessor::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();

    const auto mainOut = layout.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.outputBuses[0];
    if (mainOut != mono && mainOut != stereo)
        return false;

    const auto mainIn = layout.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.inputBuses[0];
    if (mainIn != mainOut)
        return false;

    const auto sidechain = layout.inputBuses.size() < 2 ? juce::AudioChannelSet::disabled() : layout.inputBuses[1];
    return sidechain.size() == 0 || sidechain == mono || sidechain == stereo;
}

//==============================================================================
// Signal path

namespace
{
// A parameter's value truncated toward zero to an integer (a choice index). Values far outside
// any index range and NaN cannot be converted safely; they read as 0 or as a large index.
int toIndex (float value) noexcept
{
    if (! (value == value))
        return 0;
    return (int) juce::jlimit (-1.0e6f, 1.0e6f, value);
}
} // namespace

void TandrelAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const double sr = sampleRate > 0.0 ? sampleRate : 44100.0;
    currentSampleRate = sr;
    engine.sampleRate = sr;

    engine.smooth = juce::jlimit (0.0f, 1.0f, engine.smooth);
    engine.smoothCoef = DuckEngine::smoothingCoefficient (engine.smooth, sr);

    engine.oneShotPhase = 0.0;
    engine.loopPhase = 0.0;
    engine.gain = 1.0f;
    engine.oneShotDone = engine.mode != DuckEngine::sync;
    engine.freeRun = wrapperType == wrapperType_Standalone;

    dynamics.prepare (sr);
    deferredDepthSamples = 0;

    gainBuffer.assign ((size_t) std::max (1, maximumExpectedSamplesPerBlock), 1.0f);

    bandSplit.prepare (sr);
    displayLowState = 0.0f;

    lookahead.prepare (sr, getTotalNumOutputChannels());

    // The host reads the latency right after activation: it is the lookahead's at this rate
    // already, and the first block plays with it.
    latencySamples = lookaheadLatency (lookaheadParam->load (std::memory_order_relaxed));
    latencyForHost.store (latencySamples, std::memory_order_relaxed);
    setLatencySamples (latencySamples);
    if (! latencyReportTimer.isTimerRunning())
        latencyReportTimer.startTimer (latencyReportIntervalMs);

    velocityScale = 1.0f;

    for (int i = 0; i < numWaveBins; ++i)
    {
        waveLow[(size_t) i].store (0.0f, std::memory_order_relaxed);
        waveHigh[(size_t) i].store (0.0f, std::memory_order_relaxed);
    }

    transientTrigger.prepare (sr);

    lastTriggerMode = -1;
}

void TandrelAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;

    const auto channels = findBlockChannels (buffer);
    sidechainActive.store (channels.numSide > 0, std::memory_order_relaxed);

    auto settings = readParameters();
    settings.stepCustom = selectTable (settings.curveIndex);
    if (settings.stepCustom)
    {
        engine.smooth = juce::jmin (juce::jmax (smoothParam->load (std::memory_order_relaxed), stepCurveLeastSmooth), 1.0f);
        engine.smoothCoef = smoothingCoefficient (engine.smooth);
    }

    updateBandCoefficient (settings.band);
    applyTriggerMode (settings.trigger);

    double bar = 4.0;
    const auto transport = readTransport (bar);
    barQuarters.store ((float) bar, std::memory_order_relaxed);

    const double step = settings.stepCustom
                            ? std::max (bar, DuckEngine::minCycleQuarters)
                            : DuckEngine::stepQuarters (kRateQuarters[juce::jlimit (0, 4, settings.rateIndex)],
                                                        settings.ratemodIndex);
    engine.applyCycleTiming (step, transport);

    updateLatency (settings.lookaheadMs);

    settings.capture = captureEnabled.load (std::memory_order_relaxed);
    if (settings.capture)
        decayDisplayBins (channels.numSamples);

    // A block longer than the size it was prepared for goes through the samples in pieces that
    // fit the gain buffer; everything above happens once per block all the same, so the output is
    // that of one long block.
    const int pieceLength = (int) gainBuffer.size();
    for (int start = 0; start < channels.numSamples; start += pieceLength)
    {
        const auto piece = channels.piece (start, std::min (pieceLength, channels.numSamples - start));
        renderGains (piece, settings, midi, start);
        applyOutputStage (piece, settings.band);
    }
    restartBrokenStates();
    publishDisplay();
}

TandrelAudioProcessor::BlockChannels TandrelAudioProcessor::BlockChannels::piece (int start, int length) const noexcept
{
    BlockChannels p = *this;
    for (int c = 0; c < numMain; ++c)
        p.main[c] += start;
    for (int c = 0; c < numSide; ++c)
        p.side[c] += start;
    p.numSamples = length;
    return p;
}

void TandrelAudioProcessor::restartBrokenStates() noexcept
{
    // One sum of magnitudes for the usual case: it is not below the level when any state is broken.
    const float sum = std::abs (dynamics.fastEnv) + std::abs (dynamics.slowEnv) + std::abs (dynamics.dynState)
                      + std::abs (transientTrigger.triggerEnv) + std::abs (transientTrigger.triggerSlowEnv)
                      + std::abs (engine.gain) + std::abs (bandSplit.bandLowState[0])
                      + std::abs (bandSplit.bandLowState[1]) + std::abs (displayLowState);
    if (sum < maxAudioLevel)
        return;

    const auto broken = [] (float x) { return ! (std::abs (x) < maxAudioLevel); };

    // The detector's envelopes, and the depth factor with its deferred targets, which follow them.
    if (broken (dynamics.fastEnv) || broken (dynamics.slowEnv) || broken (dynamics.dynState))
    {
        dynamics.reset();
        deferredDepthSamples = 0;
    }
    if (broken (transientTrigger.triggerEnv) || broken (transientTrigger.triggerSlowEnv))
        transientTrigger.reset();
    if (broken (engine.gain))
        engine.gain = 1.0f;
    for (auto& state : bandSplit.bandLowState)
        if (broken (state))
            state = 0.0f;

    // The display's low-pass, and the bins it raised.
    if (broken (displayLowState))
    {
        displayLowState = 0.0f;
        for (auto* bins : { &waveLow, &waveHigh })
            for (auto& bin : *bins)
                if (broken (bin.load (std::memory_order_relaxed)))
                    bin.store (0.0f, std::memory_order_relaxed);
    }
}

TandrelAudioProcessor::BlockChannels TandrelAudioProcessor::findBlockChannels (juce::AudioBuffer<float>& buffer) noexcept
{
    BlockChannels c;
    c.numSamples = buffer.getNumSamples();

    const auto take = [this, &buffer] (int busIndex, auto* pointers)
    {
        if (busIndex >= getBusCount (true))
            return 0;
        const int first = getChannelIndexInProcessBlockBuffer (true, busIndex, 0);
        const int n = juce::jmin (2, getChannelCountOfBus (true, busIndex), buffer.getNumChannels() - first);
        for (int ch = 0; ch < n; ++ch)
            pointers[ch] = buffer.getWritePointer (first + ch);
        return juce::jmax (0, n);
    };

    c.numMain = take (0, c.main);
    c.numSide = take (1, c.side);
    return c;
}

TandrelAudioProcessor::BlockSettings TandrelAudioProcessor::readParameters() noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    BlockSettings s;

    engine.mix = juce::jlimit (0.0f, 1.0f, mixParam->load (relaxed));
    engine.depth = juce::jlimit (0.0f, 1.0f, depthParam->load (relaxed));
    engine.smooth = juce::jlimit (0.0f, 1.0f, smoothParam->load (relaxed));
    engine.smoothCoef = smoothingCoefficient (engine.smooth);
    s.rateIndex = toIndex (rateParam->load (relaxed));
    s.ratemodIndex = toIndex (ratemodParam->load (relaxed));
    engine.swing = juce::jlimit (0.0f, 1.0f, swingParam->load (relaxed));
    engine.nudge = juce::jlimit (-0.5f, 0.5f, nudgeParam->load (relaxed));
    s.curveIndex = toIndex (curveParam->load (relaxed));
    const float band = bandParam->load (relaxed);
    s.band = band < 0.0f ? 0.0f : juce::jmin (band, 1.0f);
    s.dynamicOn = dynamicParam->load (relaxed) > 0.5f;
    s.trigger = toIndex (triggerParam->load (relaxed));
    s.lookaheadMs = lookaheadParam->load (relaxed);
    return s;
}

// Every table has the same length, so the engine's mask, set at construction, never changes;
// it is not stored again here, because the editor reads it while blocks run.
bool TandrelAudioProcessor::selectTable (int curveIndex) noexcept
{
    const int k = juce::jmax (juce::jmin (curveIndex, numBuiltInShapes), 0);

    if (k == numBuiltInShapes)
    {
        const float* custom = acquireCustomTable();
        engine.table.store (custom != nullptr ? custom : curves.shapeTables[0].data(), std::memory_order_relaxed);
        currentShapeIndex = k;
        return customIsStep.load (std::memory_order_relaxed);
    }

    releaseCustomTable();

    if (k != currentShapeIndex)
    {
        engine.table.store (curves.shapeTables[(size_t) juce::jmin (k, numBuiltInShapes - 1)].data(),
                            std::memory_order_relaxed);
        currentShapeIndex = k;
    }
    return false;
}

double TandrelAudioProcessor::smoothingCoefficient (float smooth) noexcept
{
    if (smooth != blockCache.smooth || engine.sampleRate != blockCache.smoothRate)
    {
        blockCache.smooth = smooth;
        blockCache.smoothRate = engine.sampleRate;
        blockCache.smoothCoef = DuckEngine::smoothingCoefficient (smooth, engine.sampleRate);
    }
    return blockCache.smoothCoef;
}

void TandrelAudioProcessor::updateBandCoefficient (float band) noexcept
{
    if (band != blockCache.band)
    {
        blockCache.band = band;
        blockCache.cutoffHz = BandSplit::cutoffHz (band);
    }
    bandSplit.setCutoff (blockCache.cutoffHz, currentSampleRate);
}

void TandrelAudioProcessor::applyTriggerMode (int trigger) noexcept
{
    const int t = juce::jlimit (0, 2, trigger);
    if (t == lastTriggerMode)
        return;

    if (engine.mode != t)
    {
        engine.mode = t;
        if (trigger > 0)
            engine.oneShotDone = true;
    }
    lastTriggerMode = t;
}

DuckEngine::Transport TandrelAudioProcessor::readTransport (double& bar) noexcept
{
    DuckEngine::Transport t;
    bar = 4.0;

    if (auto* head = getPlayHead())
    {
        if (const auto position = head->getPosition())
        {
            // A value that is not finite counts as not reported: it would stop the loop for good.
            if (const auto bpm = position->getBpm(); bpm && std::isfinite (*bpm))
                t.tempo = *bpm;
            t.playing = position->getIsPlaying();
            if (const auto ppq = position->getPpqPosition(); ppq && std::isfinite (*ppq))
            {
                t.hasPpq = true;
                t.ppq = *ppq;
            }
            if (const auto sig = position->getTimeSignature())
                bar = (double) sig->numerator * 4.0 / (double) juce::jmax (sig->denominator, 1);
        }
    }
    return t;
}

int TandrelAudioProcessor::lookaheadLatency (float lookaheadMs) const noexcept
{
    const float seconds = lookaheadMs < 0.0f ? 0.0f : juce::jmin (lookaheadMs, 12.0f) * 0.001f;
    const int n = (int) std::round ((float) currentSampleRate * seconds);
    return juce::jmax (juce::jmin (n, lookahead.maxDelay()), 0);
}

// The delay follows the lookahead from this block on; the host hears of it from the timer.
void TandrelAudioProcessor::updateLatency (float lookaheadMs) noexcept
{
    const int n = lookaheadLatency (lookaheadMs);
    if (n != latencySamples)
    {
        latencySamples = n;
        latencyForHost.store (n, std::memory_order_relaxed);
    }
}

void TandrelAudioProcessor::reportLatencyToHost()
{
    const int n = latencyForHost.load (std::memory_order_relaxed);
    if (n != getLatencySamples())
        setLatencySamples (n);
}

void TandrelAudioProcessor::decayDisplayBins (int numSamples) noexcept
{
    if (numSamples != blockCache.decayBlock || currentSampleRate != blockCache.decayRate)
    {
        blockCache.decayBlock = numSamples;
        blockCache.decayRate = currentSampleRate;
        blockCache.decay = DisplayCapture::fadeFactor (numSamples, currentSampleRate);
    }
    DisplayCapture::fade (waveLow, waveHigh, blockCache.decay);
}

namespace
{
// Forward-only reader of the block's note-ons. Bytes are read in place, so no MIDI message is
// ever built (a long system-exclusive message would allocate).
class NoteOnCursor
{
public:
    // Positions count from sample `offset` of the block; the events before it were read already.
    NoteOnCursor (const juce::MidiBuffer& m, int offset)
        : it (offset > 0 ? m.findNextSamplePosition (offset) : m.cbegin()), end (m.cend()), first (offset)
    {
    }

    // Reads every event at or before sample i; returns true when one of them was a note-on
    // (velocity above 0, any channel), with the factor of the last one's velocity.
    bool readUpTo (int i, float& velocityFactor) noexcept
    {
        bool noteOn = false;
        for (; it != end && (*it).samplePosition - first <= i; ++it)
        {
            const auto event = *it;
            if (event.numBytes >= 3 && (event.data[0] & 0xf0) == 0x90 && event.data[2] != 0)
            {
                noteOn = true;
                velocityFactor = DuckDynamics::velocityFactor (event.data[2]);
            }
        }
        return noteOn;
    }

    int nextPosition() const noexcept { return it != end ? (*it).samplePosition - first : std::numeric_limits<int>::max(); }

private:
    juce::MidiBufferIterator it, end;
    int first;
};
} // namespace

float TandrelAudioProcessor::settledDynState() const noexcept
{
    float ds = dynamics.dynState;
    for (int k = 0; k < deferredDepthSamples; ++k)
        ds = DynamicsDetector::stepDepth (ds, deferredTarget, deferredRelease, k, dynamics.fastAttackCoef);
    return ds;
}

void TandrelAudioProcessor::settleDepthFactor() noexcept
{
    dynamics.dynState = settledDynState();
    deferredDepthSamples = 0;
}

template <int Trigger, bool Sync, bool Dynamic, bool Capture>
void TandrelAudioProcessor::renderRuns (const BlockChannels& ch, const BlockSettings& s, const juce::MidiBuffer& midi,
                                        int offset) noexcept
{
    // Each run of samples passes three stages: (A) triggers, positions (with a triggered pass's
    // curve levels) and the detector's envelopes, one sample after the other; (V) a synced loop's
    // curve levels and the dynamic targets, vectorised; (B) the smoothed depth factor and the
    // gains, one sample after the other. The serial chains of different stages and runs share
    // loops so that they overlap in time (the two orders are below). Every value comes out
    // exactly as in the plain order, one sample after the other: its trigger, its dynamics, then
    // DuckEngine::nextGain.
    const int n = ch.numSamples;
    if (n <= 0)
        return;

    const float* table = engine.table.load (std::memory_order_relaxed);

    // The detector listens to the sidechain when there is one, else to the main input.
    const float* detector[2] { ch.numSide > 0 ? ch.side[0] : ch.main[0], ch.numSide > 0 ? ch.side[1] : ch.main[1] };
    const int numDetector = ch.numSide > 0 ? ch.numSide : ch.numMain;

    struct Run
    {
        alignas (64) float peak[runLength], fast[runLength], slow[runLength],
            target[runLength], release[runLength], level[runLength], phase[runLength], velocity[runLength],
            gainTarget[runLength];
        alignas (64) double position[runLength];
        int start = 0, length = 0;
    };
    Run runs[2];

    NoteOnCursor notes (midi, offset);

    // Only a synced loop without dynamic mode leaves depth-factor samples for the next block.
    constexpr bool positionsAhead = Sync && ! Dynamic;
    if constexpr (! positionsAhead)
        settleDepthFactor();

    // Working copies of the state carried from sample to sample.
    float fe = dynamics.fastEnv, se = dynamics.slowEnv, ds = dynamics.dynState, vel = velocityScale;
    auto transients = transientTrigger.state();
    double pass = engine.oneShotPhase, loop = engine.loopPhase;
    bool passDone = engine.oneShotDone;
    float g = engine.gain, scale = engine.dynamicScale;

    const float fa = dynamics.fastAttackCoef, fr = dynamics.fastReleaseCoef, sa = dynamics.slowAttackCoef,
                sr = dynamics.slowReleaseCoef;
    const double passInc = engine.oneShotInc, loopInc = engine.loopInc;
    const bool loopMoves = engine.freeRun || engine.hostPlaying;
    const float smoothing = (float) engine.smoothCoef, depth = engine.depth, mix = engine.mix;
    const float fixedDepth = std::max (std::min (depth * 1.0f, 1.0f), 0.0f);

    // A synced loop's positions are its own short chain in stage A; their curve levels are read
    // for the whole run afterwards. A triggered pass reads its level in stage A.
    const int32_t mask = engine.mask;
    const auto warp = CycleClock::loopWarp (engine.swing, engine.nudge);
    float low = displayLowState;
    const float crossover = bandSplit.bandCoef, monoDivisor = (float) std::max (1, ch.numMain);

    DisplayCapture::Writer bins { waveLow, waveHigh };

    // Stage A for sample k of a run: triggers, the curve position and the envelopes.
    const auto stepTriggers = [&] (Run& r, int k)
    {
        bool fire = false;
        if constexpr (Trigger == 1)
        {
            if (notes.nextPosition() <= r.start + k)
                fire = notes.readUpTo (r.start + k, vel);
        }
        else if constexpr (Trigger == 2)
        {
            fire = TransientTrigger::step (transients, r.peak[k]);
        }
        if (fire)
        {
            pass = 0.0;
            passDone = false;
        }
        if constexpr (Trigger == 1 && Dynamic)
            r.velocity[k] = vel;
    };
    const auto stepPosition = [&] (Run& r, int k)
    {
        if constexpr (Sync)
        {
            r.position[k] = loop;
            if (loopMoves)
                CycleClock::stepLoop (loop, loopInc);
        }
        else
        {
            float level = 1.0f;
            if constexpr (Capture)
                r.phase[k] = (float) pass;
            if (table != nullptr && ! passDone)
                level = DuckKernels::levelAtUnit (table, mask, (float) pass);
            if (! passDone)
                CycleClock::stepPass (pass, passDone, passInc);
            r.level[k] = level;
        }
    };
    const auto stepEnvelopes = [&] (Run& r, int k)
    {
        DynamicsDetector::stepEnvelopes (r.peak[k], fe, se, fa, fr, sa, sr);
        r.fast[k] = fe;
        r.slow[k] = se;
    };
    const auto stepA = [&] (Run& r, int k)
    {
        stepTriggers (r, k);
        stepPosition (r, k);
        stepEnvelopes (r, k);
    };

    // Stage B for sample k of a run: the depth factor, then the gain.
    const auto stepDepth = [&] (const float* target, const float* release, int k)
    {
        ds = DynamicsDetector::stepDepth (ds, target, release, k, fa);
    };
    const auto stepGain = [&] (Run& r, float* gains, int k)
    {
        float gt = r.gainTarget[k];
        if constexpr (Dynamic)
        {
            scale = std::max (std::min (Trigger == 1 ? r.velocity[k] : ds, 1.5f), 0.0f);
            const float d = std::max (std::min (depth * scale, 1.0f), 0.0f);
            const float wet = 1.0f - d * (1.0f - r.level[k]);
            gt = 1.0f - (1.0f - wet) * mix;
        }
        g = g + (gt - g) * smoothing;
        gains[k] = g;

        if constexpr (Capture)
        {
            // The display: the input before any delay and gain, split like the output, each band
            // times the gain it gets, kept as the peak of the bin of this sample's phase.
            const int i = r.start + k;
            float mono = 0.0f;
            for (int c = 0; c < ch.numMain; ++c)
                mono += ch.main[c][i];
            mono /= monoDivisor;

            low += (mono - low) * crossover;
            const float lo = std::abs (low) * g;
            const float hi = std::abs (mono - low) * BandSplit::highGain (g, s.band);
            bins.raise (DisplayCapture::binOf (r.phase[k]), lo, hi);
        }
    };
    const auto stepB = [&] (Run& r, float* gains, int k)
    {
        stepDepth (r.target, r.release, k);
        stepGain (r, gains, k);
    };

    const auto beginRun = [&] (Run& r, int start)
    {
        r.start = start;
        r.length = std::min (runLength, n - start);
        DuckKernels::peak (detector, numDetector, start, r.length, r.peak);
    };

    // Stage V: the curve levels of a synced loop, the gain targets of a fixed depth factor, and the
    // detector's targets, which need a logarithm and a tanh per sample.
    const auto levels = [&] (Run& r)
    {
        const int m = r.length;
        if constexpr (Sync)
            DuckKernels::loopLevels (r.position, m, warp, table, mask, r.level, Capture ? r.phase : nullptr);
        if constexpr (! Dynamic)
            for (int k = 0; k < m; ++k)
                r.gainTarget[k] = 1.0f - (1.0f - (1.0f - fixedDepth * (1.0f - r.level[k]))) * mix;
    };
    const auto targets = [&] (const Run& r, float* target, float* release)
    {
        DuckKernels::dynamicTargets (r.fast, r.slow, r.length, dynamics.dynReleaseFastCoef, dynamics.dynReleaseSlowCoef,
                                     target, release);
    };

    if constexpr (positionsAhead)
    {
        // A synced loop without dynamic mode: its gains need nothing of stage A but the positions,
        // and no gain needs the depth factor. So the positions run one run ahead, each run's gains
        // are computed in the same loop as its envelopes, and the depth factor follows one run
        // behind (the block's last run waits for the next block in deferredTarget): one loop per
        // run, no chain waits for another.
        beginRun (runs[0], 0);
        for (int k = 0; k < runs[0].length; ++k)
            stepPosition (runs[0], k);
        levels (runs[0]);

        for (int index = 0;; ++index)
        {
            Run& current = runs[index & 1];
            Run& next = runs[(index + 1) & 1];
            const int nextStart = current.start + current.length;
            const bool more = nextStart < n;
            if (more)
                beginRun (next, nextStart);

            // Read once: the stores into the runs could otherwise alias them.
            float* const gains = gainBuffer.data() + current.start;
            const int m = current.length, nextLength = more ? next.length : 0;
            const int depthSamples = deferredDepthSamples;
            const float* const depthTarget = deferredTarget;
            const float* const depthRelease = deferredRelease;
            for (int k = 0; k < m; ++k)
            {
                stepTriggers (current, k);
                if (k < nextLength)
                    stepPosition (next, k);
                stepEnvelopes (current, k);
                if (k < depthSamples)
                    stepDepth (depthTarget, depthRelease, k);
                stepGain (current, gains, k);
            }
            for (int k = m; k < depthSamples; ++k)
                stepDepth (depthTarget, depthRelease, k);

            targets (current, deferredTarget, deferredRelease);
            deferredDepthSamples = m;
            if (! more)
                break;
            levels (next);
        }
    }
    else
    {
        // Otherwise stage A runs one run ahead of stage B: the envelopes and the positions (or a
        // pass's levels) of the next run are computed in the same loop as the depth factor and the
        // gains of this one.
        const auto levelsAndTargets = [&] (Run& r)
        {
            levels (r);
            targets (r, r.target, r.release);
        };

        beginRun (runs[0], 0);
        for (int k = 0; k < runs[0].length; ++k)
            stepA (runs[0], k);
        levelsAndTargets (runs[0]);

        for (int index = 0;; ++index)
        {
            Run& current = runs[index & 1];
            Run& next = runs[(index + 1) & 1];
            const int nextStart = current.start + current.length;
            const bool more = nextStart < n;

            // Read once: the stores into the runs could otherwise alias them.
            float* const gains = gainBuffer.data() + current.start;
            const int currentLength = current.length;
            int k = 0;
            if (more)
            {
                beginRun (next, nextStart);
                const int nextLength = next.length;
                for (; k < nextLength; ++k)
                {
                    stepA (next, k);
                    stepB (current, gains, k);
                }
            }
            for (; k < currentLength; ++k)
                stepB (current, gains, k);

            if (! more)
                break;
            levelsAndTargets (next);
        }
    }

    if constexpr (! Dynamic)
        scale = 1.0f;
    if constexpr (Capture)
        bins.close();

    dynamics.fastEnv = fe;
    dynamics.slowEnv = se;
    dynamics.dynState = ds;
    velocityScale = vel;
    transientTrigger.keep (transients);
    engine.oneShotPhase = pass;
    engine.oneShotDone = passDone;
    engine.loopPhase = loop;
    engine.gain = g;
    engine.dynamicScale = scale;
    displayLowState = low;
}

void TandrelAudioProcessor::renderGains (const BlockChannels& ch, const BlockSettings& s, const juce::MidiBuffer& midi,
                                         int offset) noexcept
{
    // One specialised loop per combination of trigger kind, loop or pass, dynamic mode and
    // display capture, so that no sample pays for a decision the block has already made.
    const auto choose = [] (bool condition, auto&& next)
    {
        if (condition)
            next (std::true_type {});
        else
            next (std::false_type {});
    };
    const auto render = [&] (auto trigger)
    {
        choose (engine.mode == DuckEngine::sync, [&] (auto sync) {
            choose (s.dynamicOn, [&] (auto dynamic) {
                choose (s.capture, [&] (auto capture) {
                    renderRuns<decltype (trigger)::value, decltype (sync)::value, decltype (dynamic)::value,
                               decltype (capture)::value> (ch, s, midi, offset);
                });
            });
        });
    };

    if (s.trigger <= 0)
        render (std::integral_constant<int, 0> {});
    else if (s.trigger == 1)
        render (std::integral_constant<int, 1> {});
    else
        render (std::integral_constant<int, 2> {});
}

void TandrelAudioProcessor::applyOutputStage (const BlockChannels& ch, float b) noexcept
{
    const int n = ch.numSamples;
    const int L = latencySamples;
    const bool whole = BandSplit::appliesWhole (b);
    const float* gains = gainBuffer.data();

    if (L == 0)
    {
        if (whole)
        {
            for (int c = 0; c < ch.numMain; ++c)
                DuckKernels::multiply (ch.main[c], ch.main[c], gains, n);
        }
        else
        {
            bandSplit.process (ch.numMain, ch.main, ch.main, gains, n, b);
        }
        return;
    }

    if (ch.numMain == 0)
    {
        lookahead.skip (n);
        return;
    }

    alignas (64) float delayedStore[2][runLength];
    float* delayed[2] { delayedStore[0], delayedStore[1] };
    for (int start = 0; start < n; start += runLength)
    {
        const int m = std::min (runLength, n - start);
        lookahead.process (ch.main, ch.numMain, start, m, L, delayed);
        float* out[2] { ch.main[0] + start, ch.numMain > 1 ? ch.main[1] + start : nullptr };
        if (whole)
        {
            for (int c = 0; c < ch.numMain; ++c)
                DuckKernels::multiply (out[c], delayed[c], gains + start, m);
        }
        else
        {
            bandSplit.process (ch.numMain, delayed, out, gains + start, m, b);
        }
    }
}

void TandrelAudioProcessor::publishDisplay() noexcept
{
    publishedGain.store (engine.gain, std::memory_order_relaxed);
    publishedPhase.store (engine.displayPhase(), std::memory_order_relaxed);
}

void TandrelAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The main input passes unchanged but through the same lookahead delay as processing, so the
    // reported latency holds and switching bypass lines up sample for sample. The engine, phases
    // and display values stand still.
    const auto ch = findBlockChannels (buffer);
    const int L = latencySamples;
    if (L == 0)
        return;

    if (ch.numMain == 0)
    {
        lookahead.skip (ch.numSamples);
        return;
    }

    alignas (64) float delayedStore[2][runLength];
    float* delayed[2] { delayedStore[0], delayedStore[1] };
    for (int start = 0; start < ch.numSamples; start += runLength)
    {
        const int m = std::min (runLength, ch.numSamples - start);
        lookahead.process (ch.main, ch.numMain, start, m, L, delayed);
        for (int c = 0; c < ch.numMain; ++c)
            std::copy (delayed[c], delayed[c] + m, ch.main[c] + start);
    }
}

//==============================================================================
int TandrelAudioProcessor::getNumPrograms() { return (int) tandrelPresets().size(); }
int TandrelAudioProcessor::getCurrentProgram() { return currentProgram; }

const juce::String TandrelAudioProcessor::getProgramName (int index)
{
    const auto& presets = tandrelPresets();
    if ((size_t) (unsigned) index >= presets.size())
        return {};
    return presets[(size_t) index].name;
}

void TandrelAudioProcessor::changeProgramName (int, const juce::String&) {}

void TandrelAudioProcessor::setCurrentProgram (int index)
{
    const auto& presets = tandrelPresets();
    if ((size_t) (unsigned) index >= presets.size())
        return;

    currentProgram = index;
    const auto& preset = presets[(size_t) index];

    const std::pair<const char*, float> values[] {
        { "mix", preset.mix },
        { "depth", preset.depth },
        { "smooth", preset.smooth },
        { "band", preset.band },
        { "swing", preset.swing },
        { "nudge", preset.nudge },
        { "lookahead", preset.lookahead },
        { "rate", (float) preset.rate },
        { "curve", (float) preset.curve },
        { "trigger", (float) preset.trigger },
        { "ratemod", (float) preset.ratemod },
        { "dynamic", preset.dynamic ? 1.0f : 0.0f },
    };

    for (const auto& [id, value] : values)
        if (auto* parameter = apvts.getParameter (id))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));

    if (preset.nodes.empty())
        return;

    juce::Array<juce::var> nodes;
    for (const auto& node : preset.nodes)
        nodes.add (juce::Array<juce::var> { (double) node[0], (double) node[1] });

    auto* options = new juce::DynamicObject();
    options->setProperty ("interp", "step");

    setCustomCurve (nodes, juce::var (options));
}

//==============================================================================
void TandrelAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto state = apvts.copyState();
    if (! state.isValid())
        return;

    if (const auto xml = state.createXml())
        copyXmlToBinary (*xml, destData);
}

void TandrelAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateDocument (data, sizeInBytes);
    if (xml == nullptr)
        return;

    auto tree = juce::ValueTree::fromXml (*xml);
    completeRestoredTree (tree, apvts, getParameters());
    apvts.replaceState (tree);

    // The restored tree's own curve text, if any, rebuilds the custom table.
    const auto stored = apvts.state.getProperty (customCurveId);
    if (! stored.isString())
        return;

    const auto curve = SafeJson::parse (stored.toString());
    setCustomCurve (curve.getProperty ("nodes", juce::var()), curve);
}

//==============================================================================
juce::var TandrelAudioProcessor::getShapeNodes (int index) const
{
    const auto& shape = CurveLibrary::defs()[(size_t) juce::jlimit (0, (int) curves.shapeTables.size() - 1, index)];

    juce::Array<juce::var> nodes;
    for (const auto& pt : shape.nodes)
        nodes.add (juce::Array<juce::var> { (double) pt.x, (double) pt.y });
    return nodes;
}

//==============================================================================
const float* TandrelAudioProcessor::acquireCustomTable() noexcept
{
    // Announce the table before reading it, then confirm it is still the published one. If a new
    // curve was published in between, the writer may not have seen the announcement: try again.
    // Publishing takes a whole table build, so this settles at once.
    const float* table = activeCustomTable.load();
    for (;;)
    {
        heldCustomTable.store (table);
        const float* confirmed = activeCustomTable.load();
        if (confirmed == table)
            return table;
        table = confirmed;
    }
}

float* TandrelAudioProcessor::chooseCustomBuildBuffer() noexcept
{
    const float* published = activeCustomTable.load();
    const float* held = heldCustomTable.load();

    for (auto* candidate : { customTables[customWriteIndex].data(), customTables[1 - customWriteIndex].data(),
                             spareCustomTable.data() })
        if (candidate != published && candidate != held)
            return candidate;

    jassertfalse; // three buffers, at most two in use
    return spareCustomTable.data();
}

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

    std::sort (points.begin(), points.end(), [] (const auto& a, const auto& b) { return a.x < b.x; });

    auto* target = chooseCustomBuildBuffer();
    if (step)
        CurveLibrary::buildStep (points, target);
    else
        CurveLibrary::buildCustom (points, target);

    activeCustomTable.store (target);
    customWriteIndex = 1 - customWriteIndex;
    customIsStep.store (step, std::memory_order_relaxed);

    auto* curve = new juce::DynamicObject();
    curve->setProperty ("nodes", nodes);
    curve->setProperty ("interp", step ? "step" : "smooth");

    apvts.state.setProperty (customCurveId, toJsonText (juce::var (curve)), nullptr);
}

juce::var TandrelAudioProcessor::getCustomCurve() const
{
    const auto& stored = apvts.state.getProperty (customCurveId);
    if (stored.isString())
        return SafeJson::parse (stored.toString());
    return {};
}

//==============================================================================
juce::var TandrelAudioProcessor::getUserShapes() const
{
    const auto file = tandrelUserShapesFile();
    juce::MemoryBlock bytes;
    if (file.existsAsFile() && file.getSize() <= maxUserShapesFileBytes && file.loadFileAsData (bytes))
    {
        // Read as UTF-8 (a byte-order mark is skipped); SafeJson refuses malformed sequences.
        auto parsed = SafeJson::parse (juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()));
        if (parsed.isArray())
            return parsed;
    }
    return juce::Array<juce::var>();
}

void TandrelAudioProcessor::setUserShapes (const juce::var& list)
{
    const auto file = tandrelUserShapesFile();
    file.getParentDirectory().createDirectory();

    // Never replace a folder that stands where the file should be.
    if (file.isDirectory())
        return;

    // Write the whole text to a temporary file beside the target and move it over the old list
    // only once every byte is on disk, so a failed write leaves the previous list in place.
    const auto text = juce::String (toJsonText (list)).replace ("\r\n", "\n").replace ("\n", "\r\n");
    const auto* utf8 = text.toRawUTF8();
    const auto numBytes = text.getNumBytesAsUTF8();

    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temp.getFile());
        if (! out.openedOk() || ! out.write (utf8, numBytes))
            return;
        out.flush();
        if (out.getStatus().failed())
            return;
    }

    if (temp.getFile().getSize() != (juce::int64) numBytes)
        return;

    temp.overwriteTargetFileWithTemporary();
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TandrelAudioProcessor();
}
