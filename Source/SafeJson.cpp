#include "SafeJson.h"
#include "Utf8Check.h"

#include <cstring>

namespace SafeJson
{
bool nestsWithin (const juce::String& text, int limit)
{
    // Byte by byte: every character that counts is ASCII, and the bytes of a multi-byte UTF-8
    // character never equal one.
    int depth = 0;

    for (auto* p = text.toRawUTF8(); *p != 0;)
    {
        const auto c = *p++;

        if (c == '"' || c == '\'')
        {
            // Skip the string; a backslash takes the next character with it. An unterminated
            // string ends the text, and the parser fails on it anyway.
            while (*p != 0)
            {
                const auto s = *p++;
                if (s == c)
                    break;
                if (s == '\\' && *p != 0)
                    ++p;
            }
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if (c == ']' || c == '}')
        {
            // A stray closer makes the parser stop; never let it buy room for deeper nesting.
            depth = juce::jmax (0, depth - 1);
        }
    }

    return true;
}

juce::var parse (const juce::String& text)
{
    // JUCE's parser walks the text character by character, and a malformed UTF-8 sequence can
    // walk it past the end of the text.
    const auto* utf8 = text.toRawUTF8();
    if (! Utf8Check::isWellFormed (utf8, std::strlen (utf8)) || ! nestsWithin (text))
        return {};
    return juce::JSON::parse (text);
}
} // namespace SafeJson
