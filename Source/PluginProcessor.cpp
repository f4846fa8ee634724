#include "PluginProcessor.h"
#include "PluginEditor.h"

#include <cmath>
#include <cstring>

const char* const TandrelAudioProcessor::kRateNames[5] = { "1/16", "1/8", "1/4", "1/2", "1/1" };
const char* const TandrelAudioProcessor::kTrigNames[3] = { "SYNC", "MIDI", "AUDIO" };
const double TandrelAudioProcessor::kRateQuarters[5] = { 0.25, 0.5, 1.0, 2.0, 4.0 };

TandrelAudioProcessor::TandrelAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)
                                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), false)),
      apvts (*this, nullptr, "PARAMS", createParameterLayout())
{
    mixParam.attach (apvts.getRawParameterValue ("mix"));
    depthParam.attach (apvts.getRawParameterValue ("depth"));
    smoothParam.attach (apvts.getRawParameterValue ("smooth"));
    rateParam.attach (apvts.getRawParameterValue ("rate"));
    curveParam.attach (apvts.getRawParameterValue ("curve"));
    bandParam.attach (apvts.getRawParameterValue ("band"));
    dynamicParam.attach (apvts.getRawParameterValue ("dynamic"));
    triggerParam.attach (apvts.getRawParameterValue ("trigger"));
    lookaheadParam.attach (apvts.getRawParameterValue ("lookahead"));
    ratemodParam.attach (apvts.getRawParameterValue ("ratemod"));
    swingParam.attach (apvts.getRawParameterValue ("swing"));
    nudgeParam.attach (apvts.getRawParameterValue ("nudge"));

    // The tree is whole here: nothing else runs yet.
    savedRootTag = apvts.state.getType().toString();
    for (const auto& child : apvts.state)
    {
        const auto id = child.getProperty ("id").toString();
        savedParameters.push_back ({ id, apvts.getRawParameterValue (id) });
    }

    numBuiltInShapes = (int32_t) curves.shapeTables.size();

    currentShapeIndex = juce::jlimit (0, numBuiltInShapes - 1, (int) curveParam.last);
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
// A parameter's value (never NaN, see ParameterReading) truncated toward zero to an integer (a
// choice index). Values far outside any index range cannot be converted safely; they read as a
// large index.
int toIndex (float value) noexcept
{
    return (int) juce::jlimit (-1.0e6f, 1.0e6f, value);
}

// Whether an input of a cached per-block value changed at all: compared exactly, so any change
// recomputes (and a NaN, which equals nothing, recomputes every block).
template <typename T>
bool changed (T now, T cached) noexcept
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfloat-equal"
    return now != cached;
#pragma GCC diagnostic pop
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
    latencySamples = lookaheadLatency (lookaheadParam.read());
    preparedSampleRate.store (sr, std::memory_order_release);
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
    // A block before the first prepareToPlay passes untouched: nothing is sized to take it.
    if (! isPrepared())
        return;

    juce::ScopedNoDenormals noDenormals;

    const auto channels = findBlockChannels (buffer);
    sidechainActive.store (channels.numSide > 0, std::memory_order_relaxed);

    auto settings = readParameters();
    settings.stepCustom = selectTable (settings.curveIndex);
    if (settings.stepCustom)
    {
        engine.smooth = juce::jmin (juce::jmax (engine.smooth, stepCurveLeastSmooth), 1.0f);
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
    // fit the gain buffer (never empty once prepared); everything above happens once per block all
    // the same, so the output is that of one long block.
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

    // Main channels beyond those prepareToPlay sized the lookahead's ring for (a host may change the
    // layout without activating again) pass untouched until the next activation.
    c.numMain = std::min (take (0, c.main), lookahead.numChannels());
    c.numSide = take (1, c.side);
    return c;
}

TandrelAudioProcessor::BlockSettings TandrelAudioProcessor::readParameters() noexcept
{
    BlockSettings s;

    engine.mix = juce::jlimit (0.0f, 1.0f, mixParam.read());
    engine.depth = juce::jlimit (0.0f, 1.0f, depthParam.read());
    engine.smooth = juce::jlimit (0.0f, 1.0f, smoothParam.read());
    engine.smoothCoef = smoothingCoefficient (engine.smooth);
    s.rateIndex = toIndex (rateParam.read());
    s.ratemodIndex = toIndex (ratemodParam.read());
    engine.swing = juce::jlimit (0.0f, 1.0f, swingParam.read());
    engine.nudge = juce::jlimit (-0.5f, 0.5f, nudgeParam.read());
    s.curveIndex = toIndex (curveParam.read());
    const float band = bandParam.read();
    s.band = band < 0.0f ? 0.0f : juce::jmin (band, 1.0f);
    s.dynamicOn = dynamicParam.read() > 0.5f;
    s.trigger = toIndex (triggerParam.read());
    s.lookaheadMs = lookaheadParam.read();
    return s;
}

// Every table has the same length, so the engine's mask, set at construction, never changes;
// it is not stored again here, because the editor reads it while blocks run.
bool TandrelAudioProcessor::selectTable (int curveIndex) noexcept
{
    const int k = juce::jmax (juce::jmin (curveIndex, numBuiltInShapes), 0);

    if (k == numBuiltInShapes)
    {
        const float* custom = customTableHandOver.acquire();
        engine.table.store (custom != nullptr ? custom : curves.shapeTables[0].data(), std::memory_order_relaxed);
        currentShapeIndex = k;
        return customTableHandOver.isStep();
    }

    customTableHandOver.release();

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
    if (changed (smooth, blockCache.smooth) || changed (engine.sampleRate, blockCache.smoothRate))
    {
        blockCache.smooth = smooth;
        blockCache.smoothRate = engine.sampleRate;
        blockCache.smoothCoef = DuckEngine::smoothingCoefficient (smooth, engine.sampleRate);
    }
    return blockCache.smoothCoef;
}

void TandrelAudioProcessor::updateBandCoefficient (float band) noexcept
{
    if (changed (band, blockCache.band))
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
    return lookaheadLatencyAt (lookaheadMs, currentSampleRate);
}

int TandrelAudioProcessor::lookaheadLatencyAt (float lookaheadMs, double sampleRate) noexcept
{
    const float seconds = ! (lookaheadMs > 0.0f) ? 0.0f : juce::jmin (lookaheadMs, 12.0f) * 0.001f;
    const int n = (int) std::round ((float) sampleRate * seconds);
    return juce::jmax (juce::jmin (n, LookaheadDelay::maxDelayAt (sampleRate)), 0);
}

// The delay follows the lookahead from this block on; the host hears of it from the timer. The
// hand-over may hold another value than the block's own after a restore or program change
// (reportLatencyOfNewSettings): the block's own replaces it, so what the host hears ends at the
// delay that plays.
void TandrelAudioProcessor::updateLatency (float lookaheadMs) noexcept
{
    const int n = lookaheadLatency (lookaheadMs);
    if (n != latencySamples || n != latencyForHost.load (std::memory_order_relaxed))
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

void TandrelAudioProcessor::reportLatencyOfNewSettings()
{
    // Whichever thread restores the state or changes the program: JUCE's VST3 client tells the host
    // at once on its message thread and posts the news from any other, and the host reads the new
    // value from then on. The rate is the last activation's, handed over by prepareToPlay; before
    // the first activation the latency is told on activation.
    const double sampleRate = preparedSampleRate.load (std::memory_order_acquire);
    if (! (sampleRate > 0.0))
        return;

    // The latency goes into the hand-over as well, or the timer would tell the host the old one
    // again before the next block replaces it. The host is told outside the state lock, like the
    // timer tells it: a host may wait, in its answer, for a thread that saves or restores.
    int n;
    {
        const std::lock_guard lock (stateLock);
        n = lookaheadLatencyAt (lookaheadParam.value->load (std::memory_order_relaxed), sampleRate);
        latencyForHost.store (n, std::memory_order_relaxed);
    }
    setLatencySamples (n);
}

void TandrelAudioProcessor::decayDisplayBins (int numSamples) noexcept
{
    if (numSamples != blockCache.decayBlock || changed (currentSampleRate, blockCache.decayRate))
    {
        blockCache.decayBlock = numSamples;
        blockCache.decayRate = currentSampleRate;
        blockCache.decay = DisplayCapture::fadeFactor (numSamples, currentSampleRate);
    }
    DisplayCapture::fade (waveLow, waveHigh, blockCache.decay);
}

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
    // Each run of runLength samples passes stages A, V and B (GainStages). The chains carried
    // from sample to sample (the envelopes, the depth factor, the gain, the positions) each wait
    // on their own latency, so the schedule below puts chains of different runs into one loop,
    // where they overlap in time:
    //   - In general stage A runs one run ahead: the next run's stage A shares a loop with this
    //     run's stage B, and stage V of the next run follows.
    //   - A synced loop without dynamic mode (positionsAhead) needs nothing of stage A for its
    //     gains but the positions, and no gain needs the depth factor. So the positions run one
    //     run ahead, each run's gains share the loop of its triggers and envelopes, and the depth
    //     factor follows one run behind; the block's last run waits in deferredTarget for the
    //     next block, and a block that needs the depth factor first completes it.
    // The stages' record is a local value whose stages are all inlined, so the carried state stays
    // in registers; lengths and pointers are read into locals before each loop, since the runs'
    // stores could otherwise alias them.
    const int n = ch.numSamples;
    if (n <= 0)
        return;

    constexpr bool positionsAhead = Sync && ! Dynamic;
    if constexpr (! positionsAhead)
        settleDepthFactor();

    NoteOnCursor notes (midi, offset);
    DisplayCapture::Writer bins { waveLow, waveHigh };
    const auto warp = CycleClock::loopWarp (engine.swing, engine.nudge);
    const GainBlock block { ch.numSide > 0 ? ch.side : ch.main, ch.numSide > 0 ? ch.numSide : ch.numMain,
                            { ch.main[0], ch.main[1] }, ch.numMain, n, notes, bins, warp };
    GainStages<Trigger, Sync, Dynamic, Capture> stages { dynamics, transientTrigger, engine, velocityScale,
                                                         displayLowState, bandSplit, s.band, block };
    GainRun runs[2];

    // The first run's positions or stage A, and its stage V.
    stages.beginRun (runs[0], 0);
    for (int k = 0; k < runs[0].length; ++k)
    {
        if constexpr (positionsAhead)
            stages.stepPosition (runs[0], k);
        else
            stages.stepA (runs[0], k);
    }
    if constexpr (positionsAhead)
        stages.levels (runs[0]);
    else
        stages.levelsAndTargets (runs[0]);

    for (int index = 0;; ++index)
    {
        GainRun& current = runs[index & 1];
        GainRun& next = runs[(index + 1) & 1];
        const bool more = stages.beginRun (next, current.start + current.length);
        float* const gains = gainBuffer.data() + current.start;
        const int length = current.length, nextLength = more ? next.length : 0;
        if constexpr (positionsAhead)
        {
            const int depthSamples = deferredDepthSamples;
            const float* const depthTarget = deferredTarget;
            const float* const depthRelease = deferredRelease;
            for (int k = 0; k < length; ++k)
            {
                stages.stepTriggers (current, k);
                if (k < nextLength)
                    stages.stepPosition (next, k);
                stages.stepEnvelopes (current, k);
                if (k < depthSamples)
                    stages.stepDepth (depthTarget, depthRelease, k);
                stages.stepGain (current, gains, k);
            }
            for (int k = length; k < depthSamples; ++k)
                stages.stepDepth (depthTarget, depthRelease, k);
            stages.targets (current, deferredTarget, deferredRelease);
            deferredDepthSamples = length;
        }
        else
        {
            int k = 0;
            for (; k < nextLength; ++k)
            {
                stages.stepA (next, k);
                stages.stepB (current, gains, k);
            }
            for (; k < length; ++k)
                stages.stepB (current, gains, k);
        }
        if (! more)
            break;
        if constexpr (positionsAhead)
            stages.levels (next);
        else
            stages.levelsAndTargets (next);
    }

    if constexpr (Capture)
        bins.close();
    stages.keep (dynamics, transientTrigger, engine, velocityScale, displayLowState);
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
    if (! isPrepared())
        return;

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
juce::var TandrelAudioProcessor::getShapeNodes (int index) const
{
    const auto& shape = CurveLibrary::defs()[(size_t) juce::jlimit (0, (int) curves.shapeTables.size() - 1, index)];

    juce::Array<juce::var> nodes;
    for (const auto& pt : shape.nodes)
        nodes.add (juce::Array<juce::var> { (double) pt.x, (double) pt.y });
    return nodes;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TandrelAudioProcessor();
}
