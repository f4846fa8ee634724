#pragma once

#include <JuceHeader.h>

// JSON reading for text that comes from outside the process (a host's saved state, the user-shapes
// file, a curve from the page). juce::JSON::parse descends once per nested array or object, so
// text nested deeply enough can overflow the stack; such text is refused before it is parsed.
namespace SafeJson
{
// Deepest nesting of arrays and objects that is parsed. Curves and shape lists need four levels.
constexpr int maxDepth = 64;

// True when the arrays and objects in the text nest no deeper than the limit. Brackets inside
// quoted strings (double or single quotes, with backslash escapes, as juce::JSON reads them) do
// not count.
bool nestsWithin (const juce::String& text, int limit = maxDepth);

// juce::JSON::parse reads the integer part of a number into a 64-bit integer and its exponent into
// an int, both without a bound: more digits than these can overflow them. Numbers the plug-in
// writes have at most 17 significant digits and three of exponent.
constexpr int maxIntegerDigits = 18;
constexpr int maxExponentDigits = 9;

// True when no number in the text has an integer part of more than maxIntegerDigits digits or an
// exponent of more than maxExponentDigits. Digits inside quoted strings or after a decimal point
// do not count.
bool numbersFit (const juce::String& text);

// juce::JSON::parse, except that text nested deeper than maxDepth, holding malformed UTF-8 or a
// number that does not fit (see numbersFit) gives a void var, as text that does not parse does.
juce::var parse (const juce::String& text);
} // namespace SafeJson
