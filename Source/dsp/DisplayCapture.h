#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

// The display's picture of the input along the cycle, while an editor is open: two bands of peak
// bins [linear], indexed by the display phase [normalised, 0..1], that fade from block to block.
// The audio thread raises and fades them; the editor's timer reads them.
namespace DisplayCapture
{
constexpr int numBins = 128;
constexpr double fadeSeconds = 0.18; // [s] time constant of a bin's fall: to half in about 0.125 s

using Bins = std::array<std::atomic<float>, numBins>;

// The bin of a display phase [normalised].
inline int binOf (float phase) noexcept { return std::clamp ((int) (phase * (float) numBins), 0, numBins - 1); }

// [factor] by which the bins fall over a block of numSamples at a sample rate [Hz].
inline float fadeFactor (int numSamples, double sampleRate) noexcept
{
    return (float) std::exp (-(double) numSamples / (fadeSeconds * sampleRate));
}

inline void fade (Bins& low, Bins& high, float factor) noexcept
{
    for (int i = 0; i < numBins; ++i)
    {
        auto& lo = low[(size_t) i];
        auto& hi = high[(size_t) i];
        lo.store (lo.load (std::memory_order_relaxed) * factor, std::memory_order_relaxed);
        hi.store (hi.load (std::memory_order_relaxed) * factor, std::memory_order_relaxed);
    }
}

// Raises the bins sample by sample. Consecutive samples mostly fall into the same bin: its two
// peaks are kept here while they do, and stored when the bin changes and at close().
struct Writer
{
    Bins& low;
    Bins& high;
    int openBin = -1;
    float openLow = 0.0f, openHigh = 0.0f;

    // Raises bin's peaks to lo and hi [linear] where they are higher.
    inline void raise (int bin, float lo, float hi) noexcept
    {
        if (bin != openBin)
            open (bin);
        openLow = lo > openLow ? lo : openLow;
        openHigh = hi > openHigh ? hi : openHigh;
    }

    void close() noexcept
    {
        if (openBin >= 0)
        {
            low[(size_t) openBin].store (openLow, std::memory_order_relaxed);
            high[(size_t) openBin].store (openHigh, std::memory_order_relaxed);
        }
    }

private:
    // Out of line: a bin changes rarely, and inlined, this would cost the sample loop registers.
    __attribute__ ((noinline)) void open (int bin) noexcept
    {
        close();
        openBin = bin;
        openLow = low[(size_t) bin].load (std::memory_order_relaxed);
        openHigh = high[(size_t) bin].load (std::memory_order_relaxed);
    }
};
} // namespace DisplayCapture
