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
// Signal path

namespace
{
// One-pole coefficient of time constant `seconds`, in double precision, stored as float.
float onePoleCoefficient (double seconds, double sampleRate) noexcept
{
    return (float) (1.0 - std::exp (-1.0 / (seconds * sampleRate)));
}

// A parameter's value truncated toward zero to an integer (a choice index). Values far outside
// any index range and NaN cannot be converted safely; they read as 0 or as a large index.
int toIndex (float value) noexcept
{
    if (! (value == value))
        return 0;
    return (int) juce::jlimit (-1.0e6f, 1.0e6f, value);
}

constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;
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

    fastAttackCoef = onePoleCoefficient (0.0008, sr);
    fastReleaseCoef = onePoleCoefficient (0.025, sr);
    dynReleaseFastCoef = onePoleCoefficient (0.06, sr);
    dynReleaseSlowCoef = onePoleCoefficient (0.42, sr);
    slowAttackCoef = onePoleCoefficient (0.5, sr);
    slowReleaseCoef = onePoleCoefficient (2.0, sr);
    fastEnv = slowEnv = 0.0f;
    dynState = 1.0f;

    gainBuffer.assign ((size_t) std::max (1, maximumExpectedSamplesPerBlock), 1.0f);

    bandCoef = 1.0f - (float) std::exp (-twoPi * 250.0 / sr);
    bandLowState[0] = bandLowState[1] = 0.0f;
    displayLowState = 0.0f;
    lastBandCutoffHz = 250.0f;

    delayLength = (int32_t) std::ceil (0.012 * sr) + 2;
    const int ringChannels = std::max (1, getTotalNumOutputChannels());
    if (lookaheadDelay.getNumChannels() != ringChannels || lookaheadDelay.getNumSamples() != delayLength)
        lookaheadDelay.setSize (ringChannels, delayLength);
    lookaheadDelay.clear();

    delayWritePos = 0;
    latencySamples = 0;
    setLatencySamples (0);

    velocityScale = 1.0f;

    for (int i = 0; i < numWaveBins; ++i)
    {
        waveLow[(size_t) i].store (0.0f, std::memory_order_relaxed);
        waveHigh[(size_t) i].store (0.0f, std::memory_order_relaxed);
    }

    triggerEnv = triggerSlowEnv = 0.0f;
    triggerHoldOff = 0;
    triggerDecay = (float) std::exp (-1.0 / (0.003 * sr));
    triggerSlowCoef = 1.0f - (float) std::exp (-1.0 / (0.1 * sr));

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
        engine.smooth = juce::jmin (juce::jmax (smoothParam->load (std::memory_order_relaxed), 0.12f), 1.0f);
        engine.smoothCoef = DuckEngine::smoothingCoefficient (engine.smooth, engine.sampleRate);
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

    if ((size_t) channels.numSamples > gainBuffer.size())
        gainBuffer.resize ((size_t) channels.numSamples, 1.0f);

    settings.capture = captureEnabled.load (std::memory_order_relaxed);
    if (settings.capture)
        decayDisplayBins (channels.numSamples);

    renderGains (channels, settings, midi);
    applyOutputStage (channels, settings.band);
    publishDisplay();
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
    engine.smoothCoef = DuckEngine::smoothingCoefficient (engine.smooth, engine.sampleRate);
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

bool TandrelAudioProcessor::selectTable (int curveIndex) noexcept
{
    const int k = juce::jmax (juce::jmin (curveIndex, numBuiltInShapes), 0);

    if (k == numBuiltInShapes)
    {
        const float* custom = acquireCustomTable();
        engine.table.store (custom != nullptr ? custom : curves.shapeTables[0].data(), std::memory_order_relaxed);
        engine.mask = CurveLibrary::tableMask;
        currentShapeIndex = k;
        return customIsStep.load (std::memory_order_relaxed);
    }

    releaseCustomTable();

    if (k != currentShapeIndex)
    {
        engine.table.store (curves.shapeTables[(size_t) juce::jmin (k, numBuiltInShapes - 1)].data(),
                            std::memory_order_relaxed);
        engine.mask = CurveLibrary::tableMask;
        currentShapeIndex = k;
    }
    return false;
}

void TandrelAudioProcessor::updateBandCoefficient (float band) noexcept
{
    const float cutoffHz = 60.0f * std::pow (16.666666f, band);
    if (std::abs (cutoffHz - lastBandCutoffHz) > 0.5f)
    {
        bandCoef = 1.0f - (float) std::exp (-twoPi * (double) cutoffHz / currentSampleRate);
        lastBandCutoffHz = cutoffHz;
    }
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

void TandrelAudioProcessor::updateLatency (float lookaheadMs) noexcept
{
    const float seconds = lookaheadMs < 0.0f ? 0.0f : juce::jmin (lookaheadMs, 12.0f) * 0.001f;
    int n = (int) std::round ((float) currentSampleRate * seconds);
    n = juce::jmax (juce::jmin (n, delayLength - 1), 0);

    if (n != latencySamples)
    {
        latencySamples = n;
        setLatencySamples (n);
    }
}

void TandrelAudioProcessor::decayDisplayBins (int numSamples) noexcept
{
    const float k = (float) std::exp (-(double) numSamples / (0.18 * currentSampleRate));
    for (int i = 0; i < numWaveBins; ++i)
    {
        auto& lo = waveLow[(size_t) i];
        auto& hi = waveHigh[(size_t) i];
        lo.store (lo.load (std::memory_order_relaxed) * k, std::memory_order_relaxed);
        hi.store (hi.load (std::memory_order_relaxed) * k, std::memory_order_relaxed);
    }
}

void TandrelAudioProcessor::renderGains (const BlockChannels& ch, const BlockSettings& s, const juce::MidiBuffer& midi) noexcept
{
    const int tr = s.trigger;
    auto event = midi.cbegin();
    const auto eventsEnd = midi.cend();
    const float b = s.band;

    for (int i = 0; i < ch.numSamples; ++i)
    {
        // Detector: the louder channel of the sidechain, or of the main input without one.
        float p = 0.0f;
        if (ch.numSide > 0)
            for (int c = 0; c < ch.numSide; ++c)
                p = std::max (p, std::abs (ch.side[c][i]));
        else
            for (int c = 0; c < ch.numMain; ++c)
                p = std::max (p, std::abs (ch.main[c][i]));

        if (tr == 1)
        {
            for (; event != eventsEnd && (*event).samplePosition <= i; ++event)
            {
                const auto e = *event;
                const auto* d = e.data;
                if (e.numBytes >= 3 && (d[0] & 0xf0) == 0x90 && d[2] != 0)
                {
                    engine.oneShotPhase = 0.0;
                    engine.oneShotDone = false;
                    velocityScale = DuckDynamics::velocityFactor (d[2]);
                }
            }
        }
        else if (tr >= 2)
        {
            triggerEnv = std::max (triggerEnv * triggerDecay, p);
            triggerSlowEnv += (triggerEnv - triggerSlowEnv) * triggerSlowCoef;
            if (triggerHoldOff > 0)
                --triggerHoldOff;
            if (triggerHoldOff <= 0 && triggerEnv > 1.8f * triggerSlowEnv && triggerEnv > 0.02f)
            {
                engine.oneShotPhase = 0.0;
                engine.oneShotDone = false;
                triggerHoldOff = (int32_t) (0.05 * currentSampleRate);
            }
        }

        // Dynamic envelopes run in every mode, so switching dynamic mode on finds them settled.
        const float a = std::abs (p);
        fastEnv += (a - fastEnv) * (a > fastEnv ? fastAttackCoef : fastReleaseCoef);
        slowEnv += (fastEnv - slowEnv) * (fastEnv > slowEnv ? slowAttackCoef : slowReleaseCoef);
        const float target = DuckDynamics::target (fastEnv, slowEnv);
        const float c = target >= dynState ? fastAttackCoef
                                           : DuckDynamics::releaseCoefficient (target, dynReleaseFastCoef, dynReleaseSlowCoef);
        dynState += (target - dynState) * c;

        float scale = 1.0f;
        if (s.dynamicOn)
            scale = tr == 1 ? velocityScale : dynState;
        engine.dynamicScale = std::max (std::min (scale, 1.5f), 0.0f);

        const float phi = s.capture ? engine.displayPhase() : 0.0f;

        const float g = engine.nextGain();
        gainBuffer[(size_t) i] = g;

        if (s.capture)
        {
            float mono = 0.0f;
            for (int c2 = 0; c2 < ch.numMain; ++c2)
                mono += ch.main[c2][i];
            mono /= (float) std::max (1, ch.numMain);

            displayLowState += (mono - displayLowState) * bandCoef;
            const float lp = displayLowState;
            const int bin = juce::jlimit (0, numWaveBins - 1, (int) (phi * (float) numWaveBins));

            const float lo = std::abs (lp) * g;
            if (lo > waveLow[(size_t) bin].load (std::memory_order_relaxed))
                waveLow[(size_t) bin].store (lo, std::memory_order_relaxed);

            const float hg = (1.0f - g) * (1.0f - b) + g;
            const float hi = std::abs (mono - lp) * hg;
            if (hi > waveHigh[(size_t) bin].load (std::memory_order_relaxed))
                waveHigh[(size_t) bin].store (hi, std::memory_order_relaxed);
        }
    }
}

void TandrelAudioProcessor::applyOutputStage (const BlockChannels& ch, float b) noexcept
{
    const int n = ch.numSamples;
    const int L = latencySamples;
    const bool plain = 1.0f - b < 0.001f;
    const float* g = gainBuffer.data();

    const auto split = [this, b] (int c, float x, float gain)
    {
        const float lp = bandLowState[c] + (x - bandLowState[c]) * bandCoef;
        bandLowState[c] = lp;
        const float hg = (1.0f - gain) * (1.0f - b) + gain;
        return lp * gain + (x - lp) * hg;
    };

    if (L == 0)
    {
        if (plain)
        {
            for (int c = 0; c < ch.numMain; ++c)
                juce::FloatVectorOperations::multiply (ch.main[c], g, n);
        }
        else
        {
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < ch.numMain; ++c)
                    ch.main[c][i] = split (c, ch.main[c][i], g[i]);
        }
        return;
    }

    int w = delayWritePos;
    for (int i = 0; i < n; ++i)
    {
        if (ch.numMain > 0)
        {
            for (int c = 0; c < ch.numMain; ++c)
                lookaheadDelay.setSample (c, w, ch.main[c][i]);

            int r = w - L;
            if (r < 0)
                r += delayLength;

            for (int c = 0; c < ch.numMain; ++c)
            {
                const float d = lookaheadDelay.getSample (c, r);
                ch.main[c][i] = plain ? d * g[i] : split (c, d, g[i]);
            }
        }
        if (++w == delayLength)
            w = 0;
    }
    delayWritePos = w;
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

    int w = delayWritePos;
    for (int i = 0; i < ch.numSamples; ++i)
    {
        int r = w - L;
        if (r < 0)
            r += delayLength;
        for (int c = 0; c < ch.numMain; ++c)
        {
            lookaheadDelay.setSample (c, w, ch.main[c][i]);
            ch.main[c][i] = lookaheadDelay.getSample (c, r);
        }
        if (++w == delayLength)
            w = 0;
    }
    delayWritePos = w;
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
