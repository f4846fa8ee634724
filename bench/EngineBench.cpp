// Timings of processBlock at 48 kHz stereo for the signal path's main configurations, in
// nanoseconds per sample and relative to a baseline that only multiplies the same buffer by a
// ready gain vector.
//
//   build/release/bench/tandrel_bench [--benchmark_repetitions=5] [--benchmark_filter=...]

#include "PluginProcessor.h"
#include "../tests/common/Parameters.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

namespace
{
// One rate drives prepareToPlay, the play head's beat step and the length of the source signal, so
// changing it keeps all three consistent.
constexpr double sampleRate = 48000.0;
constexpr double tempo = 120.0;

// A playing transport at 120 BPM in 4/4 whose song position moves on block by block.
class BenchPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (tempo);
        info.setIsPlaying (true);
        info.setPpqPosition (ppq);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }

    // Converts samples to quarter notes at 120 BPM: a 512-sample block moves the position by 512 *
    // 120 / 60 / 48000 ≈ 0.0213 quarter notes.
    void advance (int numSamples) { ppq += (double) numSamples * tempo / 60.0 / sampleRate; }

    double ppq = 0.0;
};

// Eight seconds of stereo material: a decaying kick on every beat, a bass tone and noise hats on
// the off-beats, so envelopes, triggers and display bins all have something to follow.
const juce::AudioBuffer<float>& sourceSignal()
{
    // Built once, on the first call, and then shared by every benchmark and block size, so each
    // path reads the same material.
    static const juce::AudioBuffer<float> signal = []
    {
        const int n = (int) (8.0 * sampleRate);
        // 48000 * 60 / 120 = 24000 samples per beat, which sets where the kick restarts and where
        // the off-beat hats fall.
        const int beat = (int) (sampleRate * 60.0 / tempo);
        juce::AudioBuffer<float> b (2, n);
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> noise (-1.0f, 1.0f);
        for (int i = 0; i < n; ++i)
        {
            const int inBeat = i % beat;
            const double t = (double) inBeat / sampleRate;
            // The kick restarts each beat, and its pitch falls from 50 + 90 = 140 Hz at the start
            // of the beat towards 50 Hz as the inner exponential decays.
            const float kick = (float) (0.8 * std::exp (-t * 18.0) * std::sin (2.0 * juce::MathConstants<double>::pi * (50.0 + 90.0 * std::exp (-t * 30.0)) * t));
            const float bass = (float) (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * (double) i / sampleRate));
            // Shifting by half a beat (12000 samples) makes offBeat zero in the middle of each
            // beat, so the hat starts there.
            const int offBeat = (i + beat / 2) % beat;
            // A hat lasts 2400 samples (50 ms) and decays with a time constant of 400 samples;
            // outside that window it is silent.
            const float hat = offBeat < 2400 ? 0.15f * noise (rng) * (float) std::exp (-(double) offBeat / 400.0) : 0.0f;
            b.setSample (0, i, kick + bass + hat);
            // The right channel takes a quieter bass and an inverted hat, so the two channels
            // differ.
            b.setSample (1, i, kick + 0.9f * bass - hat);
        }
        return b;
    }();
    return signal;
}

enum class BenchPath
{
    baseline,
    defaultPath,
    bandSplit,
    lookahead,
    dynamicAudio,
    capture,
    everything
};

void set (TandrelAudioProcessor& p, const char* id, float plainValue) { setPlainValue (p.apvts, id, plainValue); }

// Runs before prepareToPlay, so the processor is prepared with these settings already in place;
// baseline and defaultPath change nothing, and everything sets every option below.
void configure (TandrelAudioProcessor& p, BenchPath path)
{
    const bool all = path == BenchPath::everything;
    if (path == BenchPath::bandSplit || all)
        set (p, "band", 0.5f);
    if (path == BenchPath::lookahead || all)
        set (p, "lookahead", 12.0f);
    if (path == BenchPath::dynamicAudio || all)
    {
        set (p, "dynamic", 1.0f);
        // The trigger is a choice parameter, so the plain value 2 selects its third choice.
        set (p, "trigger", 2.0f);
    }
    if (path == BenchPath::capture || all)
        p.setCaptureEnabled (true);
}

// Copies the next block of the source into the buffer.
void nextInput (juce::AudioBuffer<float>& buffer, int& position)
{
    const auto& src = sourceSignal();
    const int n = buffer.getNumSamples();
    // Wraps to the start when the next block would run past the 384000 source samples, so a tail
    // shorter than one block is never read.
    if (position + n > src.getNumSamples())
        position = 0;
    for (int c = 0; c < 2; ++c)
        buffer.copyFrom (c, 0, src, c, position, n);
    position += n;
}

void processBlockBench (benchmark::State& state, BenchPath path)
{
    // The block size comes from the Arg values registered in main: 32, 128 or 512.
    const int blockSize = (int) state.range (0);

    TandrelAudioProcessor p;
    BenchPlayHead head;
    // The processor reads tempo and position from this play head on each block; the head must stay
    // alive until it is detached at the end.
    p.setPlayHead (&head);
    configure (p, path);
    p.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    // A ramp from 0.5 towards 1: at block 512, i = 0 gives 0.5 and i = 511 gives about 0.999.
    std::vector<float> gains ((size_t) blockSize);
    for (size_t i = 0; i < gains.size(); ++i)
        gains[i] = 0.5f + 0.5f * (float) i / (float) blockSize;

    int position = 0;
    for (auto _ : state)
    {
        nextInput (buffer, position);
        // The baseline never calls processBlock. It measures only the input copy plus one vector
        // multiply per channel, which is the reference for the table's ratio.
        if (path == BenchPath::baseline)
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), gains.data(), blockSize);
        }
        else
        {
            p.processBlock (buffer, midi);
            // The head advances after each block, so the next block sees a song position that is
            // one block later.
            head.advance (blockSize);
        }
        // These keep the compiler from treating the buffer writes as dead and removing the work
        // being timed.
        benchmark::DoNotOptimize (buffer.getWritePointer (0));
        benchmark::ClobberMemory();
    }

    // Items are samples per channel, so the reported rate is samples per second of a stereo block.
    state.SetItemsProcessed ((int64_t) state.iterations() * blockSize);
    // The head is a local that is destroyed before p, so it is detached first to keep p from
    // holding a dangling pointer.
    p.setPlayHead (nullptr);
}

// Prints the usual console lines, then one table of nanoseconds per sample with the ratio to the
// baseline of the same block size.
class SummaryReporter final : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (const auto& run : runs)
        {
            // Runs that failed or did no iterations have no timing worth dividing.
            if (run.error_occurred || run.iterations == 0)
                continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            // Among aggregates only the median is kept; mean, standard deviation and the rest are
            // dropped.
            if (aggregate && run.aggregate_name != "median")
                continue;
            // The benchmark's argument string is its block size, for example "128", so the key is
            // (path name, block size).
            const auto key = std::make_pair (run.run_name.function_name, std::stoi (run.run_name.args));
            // Plain runs fill or overwrite the slot until a median arrives; after that the median
            // stays, and later plain runs of the same key are ignored.
            if (aggregate || medians.count (key) == 0)
            {
                const double nsPerIteration = run.GetAdjustedRealTime(); // time unit: nanoseconds
                // The time covers a whole stereo block, so, for example, 6400 ns at block 128
                // gives 50 ns per sample.
                results[key] = nsPerIteration / (double) key.second;
                if (aggregate)
                    medians[key] = true;
                // Remembers paths in the order they first reported, so the table follows the
                // registration order.
                if (std::find (order.begin(), order.end(), key.first) == order.end())
                    order.push_back (key.first);
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf ("\n%-14s %6s %12s %12s\n", "path", "block", "ns/sample", "x baseline");
        // The map is sorted by (name, block), so each path's rows come out in ascending block
        // size.
        for (const auto& name : order)
            for (const auto& [key, ns] : results)
                if (key.first == name)
                {
                    const auto base = results.find ({ "baseline", key.second });
                    // The ratio is 0 when no baseline of that block size was run, for example
                    // because of a filter. Otherwise 5.0 ns against a 0.5 ns baseline prints 10.0.
                    const double ratio = base != results.end() && base->second > 0.0 ? ns / base->second : 0.0;
                    std::printf ("%-14s %6d %12.2f %12.1f\n", name.c_str(), key.second, ns, ratio);
                }
    }

private:
    std::map<std::pair<std::string, int>, double> results;
    std::map<std::pair<std::string, int>, bool> medians;
    std::vector<std::string> order;
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    // These names become the benchmark function names; "baseline" must match the lookup in
    // SummaryReporter::Finalize.
    const std::pair<const char*, BenchPath> paths[] {
        { "baseline", BenchPath::baseline },   { "default", BenchPath::defaultPath },      { "band-split", BenchPath::bandSplit },
        { "lookahead", BenchPath::lookahead }, { "dynamic-audio", BenchPath::dynamicAudio }, { "capture", BenchPath::capture },
        { "everything", BenchPath::everything },
    };
    // Each of the seven paths is registered at three block sizes, giving 21 benchmarks.
    for (const auto& [name, path] : paths)
        benchmark::RegisterBenchmark (name, processBlockBench, path)
            ->Arg (32)
            ->Arg (128)
            ->Arg (512)
            ->Unit (benchmark::kNanosecond);

    // TANDREL_BENCH_KERNELS=0, 1, ... measures the narrower forms of the vector kernels (0: four lanes).
    const char* form = std::getenv ("TANDREL_BENCH_KERNELS");
    // Without the variable the last form, formCount() - 1, is used; a non-numeric value makes atoi
    // return 0.
    const auto& kernels = DuckKernels::useForm (form != nullptr ? std::atoi (form) : DuckKernels::formCount() - 1);
    std::printf ("vector kernels: %s\n", kernels.name);

    benchmark::Initialize (&argc, argv);
    // Initialize removes the flags it knows from argv; anything left is reported and ends the
    // program with status 1.
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();
    return 0;
}
