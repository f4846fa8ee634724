// How long closing the editor holds the message thread: the bundle hosted as a DAW hosts it
// (JUCE's VST3 hosting, audio playing on a thread of its own), the editor opened and closed again
// and again, each close timed. Two rounds: closed once the page answers, and closed right after
// opening (the web engine still starting). Needs an X display (e.g. xvfb-run).
//
//   build/release/bench/tandrel_editor_close_bench [bundle] [cycles, default 50]

#include "EditorSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Opens and closes the editor `cycles` times and prints the close times.
void run (juce::AudioPluginInstance& plugin, host::WebViewProbe& probe, int cycles, bool waitForPage)
{
    std::vector<double> closes;
    int pageMissing = 0;

    for (int i = 0; i < cycles; ++i)
    {
        auto window = std::make_unique<host::EditorWindow> (plugin);

        if (waitForPage)
        {
            bool answered = false;
            const auto asked = probe.evaluate ("1", [&] (bool ok, const juce::String&) { answered = ok; });
            pageMissing += ! (asked && host::runMessageLoopUntil ([&] { return answered; }, 30.0));
        }

        const auto start = Clock::now();
        window.reset();
        closes.push_back (std::chrono::duration<double, std::milli> (Clock::now() - start).count());

        host::runMessageLoopFor (0.05);
    }

    std::sort (closes.begin(), closes.end());
    const auto over100 = std::count_if (closes.begin(), closes.end(), [] (double ms) { return ms > 100.0; });
    std::printf ("%-28s %6d %10.2f %10.2f %10.2f %8d", waitForPage ? "closed once the page answers" : "closed right after opening",
                 cycles, closes.front(), closes[closes.size() / 2], closes.back(), (int) over100);

    if (pageMissing > 0)
        std::printf ("   (%d pages never answered)", pageMissing);

    std::printf ("\n");
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::String bundle = argc > 1 ? juce::String (argv[1]) : juce::String (TANDREL_VST3_BUNDLE);
    const int cycles = argc > 2 ? std::max (1, std::atoi (argv[2])) : 50;

    if (! host::hasXDisplay())
    {
        std::fprintf (stderr, "needs an X display\n");
        return 1;
    }

    host::ignoreXErrors();

    try
    {
        auto plugin = host::loadPlugin (bundle, 48000.0, 512);
        host::WebViewProbe probe (bundle);
        host::PlayingAudio audio (*plugin, 48000.0, 512);

        std::printf ("%-28s %6s %10s %10s %10s %8s\n", "editor close (ms)", "cycles", "min", "median", "worst", ">100 ms");
        run (*plugin, probe, cycles, true);
        run (*plugin, probe, cycles, false);
    }
    catch (const std::exception& e)
    {
        std::fprintf (stderr, "%s\n", e.what());
        return 1;
    }

    return 0;
}
