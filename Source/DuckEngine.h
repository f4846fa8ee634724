#pragma once

#include <atomic>
#include <cstdint>

// Per-sample gain generator: plays a shape table over a synced loop or a triggered pass
// and turns the level into a smoothed gain.
struct DuckEngine
{
    std::atomic<const float*> table { nullptr };
    int32_t mask = 2047;
    double sampleRate = 44100.0;
    double cycleQuarters = 1.0;
    double oneShotPhase = 0.0;
    double loopPhase = 0.0;
    double oneShotInc = 0.0;
    double loopInc = 0.0;
    double bpm = 120.0;
    double smoothCoef = 0.2;
    float depth = 1.0f;
    float mix = 1.0f;
    float smooth = 0.2f;
    float gain = 1.0f;
    float dynamicScale = 1.0f;
    float swing = 0.0f;
    float nudge = 0.0f;
    int32_t mode = 0;
    bool oneShotDone = false;
    bool freeRun = true;
    bool hostPlaying = false;

    float nextGain() noexcept;
};
