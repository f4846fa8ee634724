#include "SafeJson.h"
#include "Utf8Check.h"

#include <cstring>

namespace SafeJson
{
namespace
{
// p points just past an opening quote; returns the position just past the closing one. A
// backslash takes the next character with it; an unterminated string ends the text (the parser
// fails on it anyway).
const char* skipString (const char* p, char quote) noexcept
{
    while (*p != 0)
    {
        const auto s = *p++;
        if (s == quote)
            break;
        if (s == '\\' && *p != 0)
            ++p;
    }
    return p;
}

bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }
} // namespace

// Both scans go byte by byte: every character that counts is ASCII, and the bytes of a multi-byte
// UTF-8 character never equal one.
bool nestsWithin (const juce::String& text, int limit)
{
    int depth = 0;

    for (auto* p = text.toRawUTF8(); *p != 0;)
    {
        const auto c = *p++;

        if (c == '"' || c == '\'')
        {
            p = skipString (p, c);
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

bool numbersFit (const juce::String& text)
{
    // Where the scan stands within a number: its integer part (a run of digits outside strings),
    // its fraction, or its exponent.
    enum { integerPart, fraction, exponent } part = integerPart;
    int run = 0;

    for (auto* p = text.toRawUTF8(); *p != 0;)
    {
        const auto c = *p++;

        if (isDigit (c))
        {
            ++run;
            if ((part == integerPart && run > maxIntegerDigits) || (part == exponent && run > maxExponentDigits))
                return false;
        }
        else if (c == '.' && part == integerPart)
        {
            part = fraction;
        }
        else if (c == 'e' || c == 'E')
        {
            part = exponent;
            run = 0;
        }
        else if (! (part == exponent && run == 0 && (c == '+' || c == '-')))
        {
            part = integerPart;
            run = 0;
            if (c == '"' || c == '\'')
                p = skipString (p, c);
        }
    }

    return true;
}

juce::var parse (const juce::String& text)
{
    // JUCE's parser walks the text character by character, and a malformed UTF-8 sequence can
    // walk it past the end of the text.
    const auto* utf8 = text.toRawUTF8();
    if (! Utf8Check::isWellFormed (utf8, std::strlen (utf8)) || ! nestsWithin (text) || ! numbersFit (text))
        return {};
    return juce::JSON::parse (text);
}
} // namespace SafeJson
