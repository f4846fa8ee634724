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

// A coordinate from the page or a stored curve: anything that is not a finite number is taken as 0.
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
void TandrelAudioProcessor::prepareToPlay (double sampleRate, int)
{
    currentSampleRate = sampleRate;
    engine.sampleRate = sampleRate;
}

void TandrelAudioProcessor::processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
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
