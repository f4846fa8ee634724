// Fuzzes setStateInformation with arbitrary blocks. Besides crashes and memory errors it checks
// that every parameter ends up finite and inside its range, and that the state saved afterwards
// restores into a fresh processor with the same values and saves again in the same bytes. An input that starts with '<' is taken as
// the document's text and given a correct header, so that mutations reach the XML and JSON inside.
#include "PluginProcessor.h"

#include <cstdio>
#include <cstdlib>

namespace
{
void fail (const char* what, const juce::String& detail = {})
{
    std::fprintf (stderr, "state fuzzer: %s %s\n", what, detail.toRawUTF8());
    std::abort();
}

std::vector<float> plainValues (TandrelAudioProcessor& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            const auto value = p.apvts.getRawParameterValue (ranged->paramID)->load();
            const auto& range = ranged->getNormalisableRange();
            if (! std::isfinite (value) || value < range.start || value > range.end)
                fail ("parameter out of range:", ranged->paramID + " = " + juce::String (value));
            values.push_back (value);
        }
    return values;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Never shut down: libFuzzer exits from inside its loop, while JUCE's statics may be gone.
    juce::initialiseJuce_GUI();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::MemoryOutputStream block;
    if (size > 0 && data[0] == '<')
    {
        block.writeInt (0x21324356);
        block.writeInt ((int) size);
        block.write (data, size);
        block.writeByte (0);
    }
    else
    {
        block.write (data, size);
    }

    TandrelAudioProcessor processor;
    processor.setStateInformation (block.getData(), (int) block.getDataSize());
    const auto values = plainValues (processor);
    processor.getCustomCurve();

    juce::MemoryBlock saved;
    processor.getStateInformation (saved);

    TandrelAudioProcessor fresh;
    fresh.setStateInformation (saved.getData(), (int) saved.getSize());
    const auto again = plainValues (fresh);
    if (again != values)
    {
        juce::String detail;
        for (size_t i = 0; i < values.size(); ++i)
            if (again[i] != values[i])
                detail << processor.getParameters()[(int) i]->getName (32) << ": " << values[i] << " then " << again[i] << "; ";
        fail ("a saved state restores to other values:", detail);
    }

    // What the plug-in saved, it saves again byte for byte.
    juce::MemoryBlock savedAgain;
    fresh.getStateInformation (savedAgain);
    if (savedAgain != saved)
        fail ("a saved state saves again otherwise");

    return 0;
}
