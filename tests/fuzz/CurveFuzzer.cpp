// Fuzzes the JSON the processor reads: a state's custom curve (restored, read back with
// getCustomCurve and set again with what it gives, as the editor does) and the user-shapes file (getUserShapes, then
// setUserShapes with the list read). The first byte chooses which; the rest is the text.
#include "PluginProcessor.h"

#include <cstdio>
#include <cstdlib>

namespace
{
juce::File home;
}

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Never shut down: libFuzzer exits from inside its loop, while JUCE's statics may be gone.
    juce::initialiseJuce_GUI();

    // Keep the user-shapes file the fuzzer writes away from the real one.
    home = juce::File::createTempFile ("tandrel-fuzz-home");
    home.createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data) + 1, (int) size - 1);
    TandrelAudioProcessor processor;

    if ((data[0] & 1) == 0)
    {
        // Restored as a state's curve, then handed back as the editor would.
        juce::XmlElement document ("PARAMS");
        document.setAttribute ("customCurve", text);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (document, block);
        processor.setStateInformation (block.getData(), (int) block.getSize());
        const auto curve = processor.getCustomCurve();
        processor.setCustomCurve (curve.getProperty ("nodes", juce::var()), curve);
        processor.getCustomCurve();
    }
    else
    {
        const auto file = home.getChildFile (".config/tandrel/shapes.json");
        file.getParentDirectory().createDirectory();
        file.replaceWithData (data + 1, size - 1);

        const auto list = processor.getUserShapes();
        if (! list.isArray())
        {
            std::fprintf (stderr, "curve fuzzer: getUserShapes gave no array\n");
            std::abort();
        }
        processor.setUserShapes (list);
        processor.getUserShapes();
    }

    return 0;
}
