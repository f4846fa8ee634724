#pragma once

#include <cstddef>

// Well-formed UTF-8 as RFC 3629 defines it: every multi-byte sequence has a valid lead byte and
// the right number of continuation bytes, and encodes its code point in the shortest form; no
// surrogates (U+D800..U+DFFF) and nothing above U+10FFFF. Text from outside the process (saved
// states, the user-shapes file, the page) is checked with this before JUCE walks it, so that
// every JUCE version refuses the same inputs.
namespace Utf8Check
{
// Checks the bytes up to the first zero byte or maxBytes, whichever comes first. All maxBytes
// bytes must be readable: the check reads ahead in words.
bool isWellFormed (const char* text, size_t maxBytes) noexcept;
} // namespace Utf8Check
