#pragma once

#include <juce_core/juce_core.h>

// A state block laid out as copyXmlToBinary lays it out (magic, text length, text, terminator),
// around any text, so tests can hand a plug-in documents it would never write itself.
// The text is taken as raw bytes, so that it may also be bytes that are not UTF-8.
inline juce::MemoryBlock wrapStateText (const char* bytes, size_t numBytes)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt ((int) numBytes);
    out.write (bytes, numBytes);
    out.writeByte (0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock wrapStateText (const juce::String& text)
{
    return wrapStateText (text.toRawUTF8(), text.getNumBytesAsUTF8());
}
