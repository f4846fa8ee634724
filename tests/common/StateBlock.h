#pragma once

#include <juce_core/juce_core.h>

// A state block laid out as copyXmlToBinary lays it out (magic, text length, text, terminator),
// around any text, so tests can hand a plug-in documents it would never write itself.
inline juce::MemoryBlock wrapStateText (const juce::String& text)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt ((int) text.getNumBytesAsUTF8());
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte (0);
    return out.getMemoryBlock();
}
