// Save and load times of the plug-in's state for custom curves of growing size, so that the way
// the times grow with the state is visible. Each state is saved by one processor and loaded into
// a fresh one, as a host does with a project.
//
//   build/release/bench/tandrel_state_bench [largest node count, default 100000]

#include "PluginProcessor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

// A smooth curve of n nodes with the many decimals a drawn or pasted curve carries.
juce::var curveNodes (int n)
{
    std::mt19937 rng (11);
    std::uniform_real_distribution<double> level (0.0, 1.0);
    juce::Array<juce::var> nodes;
    nodes.ensureStorageAllocated (n);
    for (int i = 0; i < n; ++i)
        nodes.add (juce::Array<juce::var> { (double) i / n, level (rng) });
    return nodes;
}

// The shortest of several runs of fn (given the run's number), timed after prepare.
template <typename Prepare, typename Fn>
double bestOf (int runs, Prepare&& prepare, Fn&& fn)
{
    double best = 1.0e300;
    for (int r = 0; r < runs; ++r)
    {
        prepare (r);
        const auto start = Clock::now();
        fn (r);
        best = std::min (best, millisecondsSince (start));
    }
    return best;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int largest = argc > 1 ? std::atoi (argv[1]) : 100000;

    std::printf ("%10s %12s %12s %12s %12s\n", "nodes", "JSON bytes", "state bytes", "save ms", "load ms");

    for (int n = 1000; n <= largest; n *= 10)
    {
        auto* options = new juce::DynamicObject();
        options->setProperty ("interp", "smooth");

        TandrelAudioProcessor source;
        source.setCustomCurve (curveNodes (n), juce::var (options));
        const auto jsonBytes = source.getCustomCurve().isVoid()
                                   ? 0
                                   : (int) juce::JSON::toString (source.getCustomCurve(), true).getNumBytesAsUTF8();

        const int runs = n >= 100000 ? 3 : 5;
        juce::MemoryBlock block;
        const auto save = bestOf (runs, [&] (int) { block.reset(); }, [&] (int) { source.getStateInformation (block); });

        std::vector<std::unique_ptr<TandrelAudioProcessor>> targets ((size_t) runs);
        const auto load = bestOf (
            runs, [&] (int r) { targets[(size_t) r] = std::make_unique<TandrelAudioProcessor>(); },
            [&] (int r) { targets[(size_t) r]->setStateInformation (block.getData(), (int) block.getSize()); });

        std::printf ("%10d %12d %12d %12.1f %12.1f\n", n, jsonBytes, (int) block.getSize(), save, load);
    }

    return 0;
}
