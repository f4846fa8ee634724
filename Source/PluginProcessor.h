#pragma once

#include <JuceHeader.h>

#include "CurveLibrary.h"
#include "CustomTableHandOver.h"
#include "DuckEngine.h"
#include "GainStages.h"
#include "dsp/BandSplit.h"
#include "dsp/CycleClock.h"
#include "dsp/DisplayCapture.h"
#include "dsp/DynamicsDetector.h"
#include "dsp/LookaheadDelay.h"
#include "dsp/TransientTrigger.h"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

class TandrelAudioProcessor : public juce::AudioProcessor
{
public:
    TandrelAudioProcessor();
    ~TandrelAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    bool isBusesLayoutSupported (const juce::AudioProcessor::BusesLayout&) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static const char* const kRateNames[5];
    static const char* const kTrigNames[3];
    static const double kRateQuarters[5];

    // The saved document's root attribute that holds the custom curve as JSON text.
    static inline const juce::Identifier customCurveId { "customCurve" };

    void setCustomCurve (const juce::var& nodes, const juce::var& options);
    juce::var getCustomCurve() const;
    juce::var getShapeNodes (int index) const;
    juce::var getUserShapes() const;
    void setUserShapes (const juce::var& list);

    static constexpr int numWaveBins = DisplayCapture::numBins;

    juce::AudioProcessorValueTreeState apvts;

private:
    DuckEngine engine; // the gain generator: its table, cycle, smoothing and gain
    CurveLibrary curves; // the built-in shapes' tables

public:
    // The built-in shapes' tables, built at construction.
    const CurveLibrary& curveLibrary() const noexcept { return curves; }

    // The table the engine plays, for the editor's live curve: any thread may read it while
    // blocks run (the audio thread stores it once per block).
    const float* playingTable() const noexcept { return engine.table.load (std::memory_order_relaxed); }

    // The depth factor after the last processed block: dynState, moved on through the samples whose
    // turn was deferred to the next block (see deferredTarget).
    float settledDynState() const noexcept;

    // The signal path's own state: what the last block (or prepareToPlay) left behind. Each field
    // is a Field<T>: a const reference in the read-only view (SignalPathState) for checks and
    // diagnostics, a value in a copy (SignalPathCopy) that carries on by itself. Only the audio
    // thread writes the state, so it is read between blocks.
    template <template <typename> class Field>
    struct SignalPathFields
    {
        Field<DuckEngine> engine;
        Field<DynamicsDetector> dynamics;
        Field<BandSplit> bandSplit;
        Field<float> displayLowState;
        Field<LookaheadDelay> lookahead;
        Field<int32_t> latencySamples;
        Field<float> velocityScale;
        Field<std::vector<float>> gainBuffer;
        Field<int32_t> numBuiltInShapes;
        Field<int32_t> currentShapeIndex;
        Field<int32_t> lastTriggerMode;
        Field<double> currentSampleRate;
        Field<TransientTrigger> transientTrigger;
    };
    template <typename T>
    using ConstReference = const T&;
    template <typename T>
    using Value = T;
    using SignalPathState = SignalPathFields<ConstReference>;
    using SignalPathCopy = SignalPathFields<Value>;

    SignalPathState signalPathState() const noexcept { return signalPath<SignalPathState>(); }
    SignalPathCopy signalPathCopy() const { return signalPath<SignalPathCopy>(); }

    // The values the audio thread leaves for the editor's display, read-only: the gain and phase
    // at the end of the last block, whether it had a sidechain, the host's bar length, and while
    // the capture flag is set (an editor is open) the input's two bands in bins along the cycle.
    // Each is an atomic stored without ordering, so any thread may read them while blocks run.
    struct DisplayValues
    {
        const DisplayCapture::Bins& waveLow;
        const DisplayCapture::Bins& waveHigh;
        const std::atomic<float>& publishedGain;
        const std::atomic<float>& publishedPhase;
        const std::atomic<bool>& sidechainActive;
        const std::atomic<bool>& captureEnabled;
        const std::atomic<float>& barQuarters;
    };
    DisplayValues displayValues() const noexcept
    {
        return { waveLow, waveHigh, publishedGain, publishedPhase, sidechainActive, captureEnabled, barQuarters };
    }

    // The editor sets the capture flag while it is open; blocks see it from the next one on.
    void setCaptureEnabled (bool enabled) noexcept { captureEnabled.store (enabled, std::memory_order_relaxed); }

    // The custom curve's table as last published by setCustomCurve, and whether it is a step
    // curve, read-only: what the next block at "Custom" plays.
    const CustomTableHandOver& customTable() const noexcept { return customTableHandOver; }

    // Message thread: tells the host the latency the signal path plays with (latencySamples), when
    // that differs from what it was last told. A timer calls it; prepareToPlay tells the host at once.
    void reportLatencyToHost();

    // A state restore or a program change calls this once it has set the parameters: once the
    // processor has been prepared, it tells the host at once the latency the next block plays with
    // the lookahead now set, so that a host reading the latency before that block lines it up. The
    // delay itself still follows from that block on.
    void reportLatencyOfNewSettings();

private:
    template <typename Record>
    Record signalPath() const
    {
        return { engine, dynamics, bandSplit, displayLowState, lookahead, latencySamples, velocityScale, gainBuffer,
                 numBuiltInShapes, currentShapeIndex, lastTriggerMode, currentSampleRate, transientTrigger };
    }

    // Signal-path state (see SignalPathFields). Among it are the display values (see DisplayValues)
    // and the custom curve's table, which the editor and the curve calls share.
    DynamicsDetector dynamics; // the six envelope coefficients, fastEnv, slowEnv, dynState
    BandSplit bandSplit; // bandCoef, lastBandCutoffHz, bandLowState
    float displayLowState = 0.0f;
    LookaheadDelay lookahead; // lookaheadDelay, delayWritePos, delayLength
    int32_t latencySamples = 0; // the delay the path plays
    float velocityScale = 1.0f;

    DisplayCapture::Bins waveLow {}, waveHigh {}; // display values (see DisplayValues)
    std::vector<float> gainBuffer;

    CustomTableHandOver customTableHandOver; // the custom curve's table, from setCustomCurve to the block
    int32_t numBuiltInShapes = 0;
    int32_t currentShapeIndex = 0, lastTriggerMode = -1;
    double currentSampleRate = 44100.0;
    TransientTrigger transientTrigger; // triggerEnv, triggerSlowEnv, triggerHoldOff, triggerDecay, triggerSlowCoef

    // Display values (see DisplayValues).
    std::atomic<float> publishedGain { 1.0f }, publishedPhase { 0.0f };
    std::atomic<bool> sidechainActive { false }, captureEnabled { false };
    std::atomic<float> barQuarters { 4.0f };

    // A parameter's plain value as the signal path reads it, once per block: what its atomic holds,
    // or while that is NaN (a host may send one), the last value the block read that was not, so
    // that no NaN reaches the path. (Infinities and values out of range are limited where they are
    // used.) `last` is audio-thread state; it starts at the parameter's default.
    struct ParameterReading
    {
        std::atomic<float>* value = nullptr;
        float last = 0.0f;

        void attach (std::atomic<float>* v) noexcept
        {
            value = v;
            last = v->load (std::memory_order_relaxed);
        }
        float read() noexcept
        {
            const float v = value->load (std::memory_order_relaxed);
            if (! std::isnan (v))
                last = v;
            return last;
        }
    };
    ParameterReading mixParam, depthParam, smoothParam, rateParam, curveParam, bandParam, dynamicParam, triggerParam,
        lookaheadParam, ratemodParam, swingParam, nudgeParam;

    // The program last chosen (not part of the state).
    std::atomic<int32_t> currentProgram { 0 };

    // What a save writes besides the parameters, under stateLock: the root's tag (a restored
    // document's, else the parameter tree's) and the installed custom curve's JSON text (empty
    // while none is). The parameter tree (apvts.state) holds neither: see State.cpp.
    juce::String savedRootTag, customCurveText;

    // The parameters in the order of the parameter tree's children, with their plain values.
    std::vector<std::pair<juce::String, std::atomic<float>*>> savedParameters;

    // Held by every entry point that the host or the editor calls outside the audio thread and
    // that reads or writes the saved state's parts, the custom curve or the program (state save and
    // restore, programs, custom curve), so that each call sees and leaves a whole state whichever
    // threads they come from. Recursive: a restore or a program installs its curve through
    // setCustomCurve, and a host may call back into the plug-in while a parameter change is
    // announced. The audio thread never takes it.
    mutable std::recursive_mutex stateLock;

    //==============================================================================
    // Signal path (gain engine)

    // The channels one block works on: at most two of the main bus (processed in place) and at
    // most two of the sidechain bus.
    struct BlockChannels
    {
        float* main[2] {};
        const float* side[2] {};
        int numMain = 0, numSide = 0, numSamples = 0;

        // The samples start .. start + length - 1 of these channels.
        BlockChannels piece (int start, int length) const noexcept;
    };

    // Values read once per block.
    struct BlockSettings
    {
        int rateIndex = 2, ratemodIndex = 0, curveIndex = 0;
        float band = 1.0f;        // 0..1
        bool dynamicOn = false;
        int trigger = 0;          // "trigger" truncated, not limited
        float lookaheadMs = 0.0f;
        bool stepCustom = false;  // a step custom curve plays
        bool capture = false;     // an editor is open: fill the display bins
    };

    BlockChannels findBlockChannels (juce::AudioBuffer<float>&) noexcept;

    // Whether prepareToPlay has sized the signal path (it never leaves the gain buffer empty).
    bool isPrepared() const noexcept { return ! gainBuffer.empty(); }

    // Input that is not audio (not finite, or this loud or louder: 200 dB above full scale, far
    // beyond any real signal and far below where the path's arithmetic would overflow) can leave
    // a state carried from sample to sample broken: not finite, or beyond this level, to which
    // audio never drives any of them. After every block, a broken state starts afresh as after
    // prepareToPlay, so that such input never sticks.
    static constexpr float maxAudioLevel = 1.0e10f;
    void restartBrokenStates() noexcept;
    BlockSettings readParameters() noexcept;
    bool selectTable (int curveIndex) noexcept; // true when a step custom curve plays
    void updateBandCoefficient (float band) noexcept;
    void applyTriggerMode (int trigger) noexcept;
    DuckEngine::Transport readTransport (double& bar) noexcept;
    void updateLatency (float lookaheadMs) noexcept;
    int lookaheadLatency (float lookaheadMs) const noexcept;
    static int lookaheadLatencyAt (float lookaheadMs, double sampleRate) noexcept;
    // The gains of the samples from `offset` of the block on, which `piece` holds (at most the
    // gain buffer's length); MIDI positions count from the block's start.
    void renderGains (const BlockChannels& piece, const BlockSettings&, const juce::MidiBuffer&, int offset) noexcept;

    // [normalised] least smoothing while a step custom curve plays: a time constant of about 3 ms.
    static constexpr float stepCurveLeastSmooth = 0.12f;

    // Samples are processed in runs of this many (renderRuns).
    static constexpr int runLength = GainRun::maxLength;

    // While a synced loop plays without dynamic mode, the depth factor affects no gain of its
    // block: its last run of targets (with their release coefficients) waits here until the next
    // block, whose first run then has a chain to overlap with.
    float deferredTarget[runLength] {}, deferredRelease[runLength] {};
    int deferredDepthSamples = 0;
    void settleDepthFactor() noexcept; // completes them into dynState

    template <int Trigger, bool Sync, bool Dynamic, bool Capture>
    void renderRuns (const BlockChannels&, const BlockSettings&, const juce::MidiBuffer&, int offset) noexcept;
    void applyOutputStage (const BlockChannels&, float band) noexcept;
    void decayDisplayBins (int numSamples) noexcept;
    void publishDisplay() noexcept;

    // Per-block values that cost an exponential or a power, kept while their inputs stay the same.
    double smoothingCoefficient (float smooth) noexcept;
    struct
    {
        float smooth = -1.0f;
        double smoothRate = 0.0, smoothCoef = 0.0;
        float band = -1.0f, cutoffHz = 0.0f;
        int decayBlock = -1;
        double decayRate = 0.0;
        float decay = 1.0f;
    } blockCache;

    // A block changes the lookahead delay at once but leaves telling the host to the message
    // thread: setLatencySamples notifies the host's listeners, which may lock, allocate and post
    // messages. The audio thread stores the latency here; the timer passes it on.
    std::atomic<int> latencyForHost { 0 };
    // [Hz] the last activation's rate, for a restore or program change on another thread to tell
    // the host its latency at once; 0 before the first activation.
    std::atomic<double> preparedSampleRate { 0.0 };
    struct LatencyReportTimer final : juce::Timer
    {
        explicit LatencyReportTimer (TandrelAudioProcessor& p) : processor (p) {}
        void timerCallback() override { processor.reportLatencyToHost(); }
        TandrelAudioProcessor& processor;
    };
    LatencyReportTimer latencyReportTimer { *this };
    static constexpr int latencyReportIntervalMs = 20;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TandrelAudioProcessor)
};
