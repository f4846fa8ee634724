#include "Utf8Check.h"

#include <cstdint>
#include <cstring>

namespace Utf8Check
{
bool isWellFormed (const char* text, size_t maxBytes) noexcept
{
    const auto* p = reinterpret_cast<const unsigned char*> (text);
    const auto* const end = p + maxBytes;

    while (p < end && *p != 0)
    {
        // Eight ASCII bytes, none of them zero, at a time.
        constexpr std::uint64_t ones = 0x0101010101010101u, highBits = 0x8080808080808080u;
        std::uint64_t word;
        if (end - p >= 8 && (std::memcpy (&word, p, 8), ((word | (word - ones)) & highBits) == 0))
        {
            p += 8;
            continue;
        }

        const auto lead = *p++;
        if (lead < 0x80)
            continue;

        // The lead byte gives the number of continuation bytes and the range the second byte
        // must lie in; the ranges rule out overlong forms, surrogates and code points past U+10FFFF.
        int continuations = 0;
        unsigned char low = 0x80, high = 0xbf;

        if (lead >= 0xc2 && lead <= 0xdf)      { continuations = 1; }
        else if (lead == 0xe0)                 { continuations = 2; low = 0xa0; }
        else if (lead >= 0xe1 && lead <= 0xec) { continuations = 2; }
        else if (lead == 0xed)                 { continuations = 2; high = 0x9f; }
        else if (lead >= 0xee && lead <= 0xef) { continuations = 2; }
        else if (lead == 0xf0)                 { continuations = 3; low = 0x90; }
        else if (lead >= 0xf1 && lead <= 0xf3) { continuations = 3; }
        else if (lead == 0xf4)                 { continuations = 3; high = 0x8f; }
        else                                   return false; // 80..c1 and f5..ff never lead

        for (int i = 0; i < continuations; ++i, ++p)
        {
            if (p >= end)
                return false;

            const auto c = *p; // a zero byte fails here too
            if (c < low || c > high)
                return false;

            low = 0x80;
            high = 0xbf;
        }
    }

    return true;
}
} // namespace Utf8Check
