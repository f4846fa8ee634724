#include "../common/StateBlock.h"
#include "PluginProcessor.h"
#include "SafeJson.h"
#include "Utf8Check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{
struct Utf8Case
{
    const char* name;
    std::string bytes;
    bool wellFormed;
};

// Byte sequences at the edges of well-formed UTF-8, each between ASCII letters.
const Utf8Case utf8Cases[] = {
    { "two bytes", "\xc3\xa9", true },
    { "three bytes", "\xe2\x80\xa8", true },
    { "four bytes", "\xf0\x9f\x8e\xb5", true },
    { "U+D7FF, below the surrogates", "\xed\x9f\xbf", true },
    { "U+E000, above the surrogates", "\xee\x80\x80", true },
    { "U+10FFFF, the last code point", "\xf4\x8f\xbf\xbf", true },
    { "a lead byte without its continuation", "\xc3(", false },
    { "a lead byte before a quote", "\xc3\"", false },
    { "a bad first continuation of three", "\xe2(\xa1", false },
    { "a bad second continuation of three", "\xe2\x82(", false },
    { "a bad third continuation of four", "\xf0\x9f\x8e(", false },
    { "a lone continuation byte", "\x80", false },
    { "a lead byte at the end", "\xf0", false },
    { "overlong two bytes (C0 80)", "\xc0\x80", false },
    { "overlong two bytes (C1 BF)", "\xc1\xbf", false },
    { "overlong three bytes", "\xe0\x9f\xbf", false },
    { "overlong four bytes", "\xf0\x8f\xbf\xbf", false },
    { "a high surrogate", "\xed\xa0\x80", false },
    { "a low surrogate", "\xed\xbf\xbf", false },
    { "U+110000, past the last code point", "\xf4\x90\x80\x80", false },
    { "a five-byte form", "\xf8\x88\x80\x80\x80", false },
    { "FE", "\xfe", false },
    { "FF", "\xff", false },
};

juce::MemoryBlock rawStateBlock (const std::string& text) { return wrapStateText (text.data(), text.size()); }
} // namespace

// The check itself, on every case and on the bytes alone (no neighbours), where a sequence cut
// short by the end of the text must fail.
TEST (Utf8Check, AcceptsWellFormedAndRefusesEverythingElse)
{
    for (const auto& c : utf8Cases)
    {
        const auto text = "a" + c.bytes + "b";
        EXPECT_EQ (Utf8Check::isWellFormed (text.data(), text.size()), c.wellFormed) << c.name;

        if (c.wellFormed)
        {
            for (size_t cut = 1; cut < c.bytes.size(); ++cut)
                EXPECT_FALSE (Utf8Check::isWellFormed (c.bytes.data(), cut)) << c.name << " cut to " << cut;
        }
    }

    // A zero byte ends the text, also inside a sequence.
    EXPECT_TRUE (Utf8Check::isWellFormed ("ab\0\xff", 4));
    EXPECT_FALSE (Utf8Check::isWellFormed ("a\xc3\0\xa9", 4));

    // Within long ASCII text, at every position against the words the check reads ahead in, and
    // with the text's end or a zero byte there.
    for (size_t at = 0; at < 24; ++at)
    {
        const std::string before (at, 'x'), after (24 - at, 'y');
        for (const auto& c : utf8Cases)
        {
            const auto text = before + c.bytes + after;
            EXPECT_EQ (Utf8Check::isWellFormed (text.data(), text.size()), c.wellFormed) << c.name << " at " << at;
            EXPECT_TRUE (Utf8Check::isWellFormed (text.data(), at)) << c.name << " cut at " << at;
        }

        const auto zero = before + std::string (1, '\0') + "\xff" + after;
        EXPECT_TRUE (Utf8Check::isWellFormed (zero.data(), zero.size())) << "a zero byte at " << at;
    }
}

// Both readers of outside text use it: a saved state and the JSON of curves and user shapes take
// the well-formed cases and refuse the rest, whichever JUCE version reads them.
TEST (Utf8Check, StateAndJsonReadersRefuseTheSameInputs)
{
    for (const auto& c : utf8Cases)
    {
        TandrelAudioProcessor p;
        auto& mix = *p.apvts.getParameter ("mix");
        mix.setValueNotifyingHost (1.0f);

        const auto block = rawStateBlock ("<PARAMS other=\"a" + c.bytes + "b\"><PARAM id=\"mix\" value=\"0.25\"/></PARAMS>");
        p.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (std::abs (mix.convertFrom0to1 (mix.getValue()) - 0.25f) < 1.0e-6f, c.wellFormed) << c.name;

        const auto json = "[\"a" + c.bytes + "b\", 1]";
        const auto parsed = SafeJson::parse (juce::String::fromUTF8 (json.data(), (int) json.size()));
        EXPECT_EQ (parsed.isArray(), c.wellFormed) << c.name;
    }
}
