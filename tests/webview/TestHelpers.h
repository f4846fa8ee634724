#pragma once

#include <gtest/gtest.h>
#include <tandrel_web.h>
#include <tandrel_TestWebViewBackend.h>

namespace juce
{
    inline void PrintTo (const StringArray& a, std::ostream* os)
    {
        *os << "{\n    " << a.joinIntoString ("\n    ") << "\n}";
    }

    inline void PrintTo (const String& s, std::ostream* os)
    {
        *os << '"' << s << '"';
    }
}

namespace tandrel::webview::test
{

/** Runs the message loop until condition holds or a generous bound has passed; the caller
    asserts the condition afterwards. */
template <typename Condition>
bool pumpMessagesUntil (Condition&& condition)
{
    for (int i = 0; i < 2000 && ! condition(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    return condition();
}

inline juce::String toJson (const juce::var& v)
{
    return juce::JSON::toString (v, true);
}

inline juce::var parse (const juce::String& json)
{
    juce::var result;
    EXPECT_TRUE (juce::JSON::parse (json, result).wasOk()) << json;
    return result;
}

/** The event message the bridge library's emitEvent posts: JSON.stringify({eventId, payload}). */
inline juce::String pageMessage (const juce::String& eventId, const juce::String& payloadJson)
{
    return "{\"eventId\":\"" + eventId + "\",\"payload\":" + payloadJson + "}";
}

} // namespace tandrel::webview::test
