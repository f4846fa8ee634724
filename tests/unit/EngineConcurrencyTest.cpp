#include "EngineTestSupport.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace enginetest;

// Blocks run on one thread while another does what the editor and the latency timer do: reads the
// display values, samples the table being played, opens and closes the display, hands over custom
// curves and tells the host the latency.
// Everything the two share must be atomic (the thread sanitizer build checks this); the values
// read must always be whole.
TEST (EngineConcurrency, EditorReadsWhileBlocksRun)
{
    Rig r (48000.0, 256, true);
    r.makeCustomCurve ("[[0, 0.2], [0.5, 1]]", false);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        auto b = r.makeBuffer (256);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 17);
        for (unsigned k = 0; ! stop.load (std::memory_order_relaxed); ++k)
        {
            fillNoise (b, 0, b.getNumChannels(), 0.5f, k);
            r.p.processBlock (b, midi);
            blocks.fetch_add (1, std::memory_order_relaxed);
        }
    });

    int reads = 0, bad = 0;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 600.0;
    for (int k = 0; juce::Time::getMillisecondCounterHiRes() < deadline || blocks.load() < 50; ++k)
    {
        r.p.setCaptureEnabled (k % 7 != 0);
        if (k % 50 == 0)
        {
            r.makeCustomCurve (k % 100 == 0 ? "[[0, 0], [0.25, 1], [0.5, 0]]" : "[[0, 1], [1, 0.3]]", k % 150 == 0);
            r.set ("curve", (float) (k / 50 % 7));
            r.set ("trigger", (float) (k / 50 % 3));
            r.set ("dynamic", (float) (k / 100 % 2));
            r.set ("lookahead", (float) (k / 50 % 13));
        }
        if (k % 10 == 0)
        {
            r.p.reportLatencyToHost(); // the latency timer's tick
            bad += r.p.getLatencySamples() < 0 || r.p.getLatencySamples() > 576;
        }

        const float gain = r.display().publishedGain.load(), phase = r.display().publishedPhase.load();
        bad += ! (gain >= 0.0f && gain <= 1.0f) || ! (phase >= 0.0f && phase <= 1.0f);

        const float* table = r.path().engine.table.load (std::memory_order_relaxed);
        for (int i = 0; i < 160; ++i)
        {
            const float level = table != nullptr ? ShapeTable::levelAt (table, (float) i / 160.0f) : 1.0f;
            bad += ! (level >= 0.0f && level <= 1.0f);
        }
        for (size_t i = 0; i < 128; ++i)
            bad += ! std::isfinite (r.display().waveLow[i].load (std::memory_order_relaxed) + r.display().waveHigh[i].load (std::memory_order_relaxed));
        bad += ! std::isfinite (r.display().barQuarters.load (std::memory_order_relaxed));
        (void) r.display().sidechainActive.load (std::memory_order_relaxed);
        ++reads;
        std::this_thread::yield();
    }

    stop = true;
    audio.join();
    EXPECT_EQ (bad, 0) << "of " << reads << " reads over " << blocks.load() << " blocks";
}
