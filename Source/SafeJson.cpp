#include "SafeJson.h"

namespace SafeJson
{
bool nestsWithin (const juce::String& text, int limit)
{
    int depth = 0;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();

        if (c == '"' || c == '\'')
        {
            // Skip the string; a backslash takes the next character with it. An unterminated
            // string ends the text, and the parser fails on it anyway.
            while (! p.isEmpty())
            {
                const auto s = p.getAndAdvance();
                if (s == c)
                    break;
                if (s == '\\' && ! p.isEmpty())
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
    if (! nestsWithin (text))
        return {};
    return juce::JSON::parse (text);
}
} // namespace SafeJson
