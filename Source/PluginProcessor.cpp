#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <cmath>

const char* const TandrelAudioProcessor::kRateNames[5] = { "1/16", "1/8", "1/4", "1/2", "1/1" };
const char* const TandrelAudioProcessor::kTrigNames[3] = { "SYNC", "MIDI", "AUDIO" };
const double TandrelAudioProcessor::kRateQuarters[5] = { 0.25, 0.5, 1.0, 2.0, 4.0 };

namespace
{
const juce::Identifier customCurveId { "customCurve" };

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
int TandrelAudioProcessor::getNumPrograms() { return 1; }
int TandrelAudioProcessor::getCurrentProgram() { return currentProgram; }
void TandrelAudioProcessor::setCurrentProgram (int) {}
const juce::String TandrelAudioProcessor::getProgramName (int) { return {}; }
void TandrelAudioProcessor::changeProgramName (int, const juce::String&) {}

void TandrelAudioProcessor::getStateInformation (juce::MemoryBlock&) {}
void TandrelAudioProcessor::setStateInformation (const void*, int) {}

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
        return juce::JSON::parse (stored.toString());
    return {};
}

//==============================================================================
juce::var TandrelAudioProcessor::getUserShapes() const
{
    const auto file = tandrelUserShapesFile();
    if (file.existsAsFile())
    {
        auto parsed = juce::JSON::parse (file.loadFileAsString());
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
