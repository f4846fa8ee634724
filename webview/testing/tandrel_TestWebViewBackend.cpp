/*
 * Stands in for a web engine in tests by recording every script the native side evaluates and
 * passing page messages and resource requests straight to the BridgeCore held in its context.
 * takeEvents walks the recorded scripts from a cursor and decodes each emit script the way the
 * page's JavaScript would, using the single-quoted literal reader and a strict JSON check. Text
 * that JUCE's parser accepts but JSON.parse would reject therefore comes back as unparsable.
 * Evaluation callbacks wait in a queue until a test answers them, oldest first. The Scope's
 * factory remembers the last backend it made.
 */
#include "tandrel_TestWebViewBackend.h"

namespace tandrel::webview
{

namespace
{
    // The value of the single-quoted JavaScript string literal that starts at p (just after its
    // opening quote), or nothing when the literal is not closed; p ends after the closing quote.
    std::optional<juce::String> readSingleQuotedLiteral (juce::String::CharPointerType& p)
    {
        juce::String value;

        for (;;)
        {
            const auto c = p.getAndAdvance();

            // JavaScript string literals cannot span lines, so a raw line break or the end of the
            // text leaves the literal unclosed.
            if (c == 0 || c == '\n' || c == '\r')
                return std::nullopt;

            if (c == '\'')
                return value;

            if (c != '\\')
            {
                value << juce::String::charToString (c);
                continue;
            }

            const auto e = p.getAndAdvance();

            switch (e)
            {
                case 0:    return std::nullopt;
                case 'n':  value << "\n"; break;
                case 'r':  value << "\r"; break;
                case 't':  value << "\t"; break;
                case 'b':  value << "\b"; break;
                case 'f':  value << "\f"; break;
                case 'v':  value << "\v"; break;
                // Any escape not listed here, such as \' or \\, yields the escaped character
                // itself, as in JavaScript.
                case '0':  value << juce::String::charToString (0); break;

                case 'u':
                {
                    juce::String hex;

                    // When the text ends early, a zero is read and charToString (0) appends
                    // nothing, so the length check below rejects the short escape.
                    for (int i = 0; i < 4; ++i)
                        hex << juce::String::charToString (p.getAndAdvance());

                    if (! hex.containsOnly ("0123456789abcdefABCDEF") || hex.length() != 4)
                        return std::nullopt;

                    value << juce::String::charToString ((juce::juce_wchar) hex.getHexValue32());
                    break;
                }

                default:   value << juce::String::charToString (e); break;
            }
        }
    }

    // True if text is acceptable to JavaScript's JSON.parse as far as JUCE's more lenient parser
    // would not notice: only JSON's escapes inside strings, and no bare words but true, false
    // and null outside them.
    bool isStrictJson (const juce::String& text)
    {
        bool inString = false;
        juce::juce_wchar previous = 0;

        for (auto p = text.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (inString)
            {
                if (c == '\\')
                {
                    const auto e = p.getAndAdvance();

                    // JSON.parse accepts only these escapes, so \' or \x, which the literal reader
                    // allows, make the text invalid.
                    if (juce::String ("\"\\/bfnrtu").indexOfChar (e) < 0)
                        return false;
                }
                else if (c == '"')
                {
                    inString = false;
                }
                else if (c < 0x20)
                {
                    // JSON strings must not hold raw control characters below 0x20; they must be
                    // escaped.
                    return false;
                }
            }
            else if (c == '"')
            {
                inString = true;
            }
            else if (juce::CharacterFunctions::isLetter (c))
            {
                juce::String word = juce::String::charToString (c);

                while (juce::CharacterFunctions::isLetter (*p))
                    word << juce::String::charToString (p.getAndAdvance());

                // In "1e5", the word "e" follows the digit 1 and is an exponent, whereas words
                // such as undefined or NaN are rejected.
                const bool exponent = (word == "e" || word == "E")
                                      && (juce::CharacterFunctions::isDigit (previous) || previous == '.');

                if (! exponent && word != "true" && word != "false" && word != "null")
                    return false;
            }

            previous = c;
        }

        // A string still open at the end makes the text invalid.
        return ! inString;
    }
}

//==============================================================================
TestWebViewBackend::TestWebViewBackend (WebViewBackendContext contextIn)
    : context (contextIn)
{
}

std::vector<TestWebViewBackend::PageEvent> TestWebViewBackend::takeEvents()
{
    std::vector<PageEvent> events;

    // The cursor persists across calls, so each script is reported exactly once.
    for (; firstUntakenScript < scripts.size(); ++firstUntakenScript)
    {
        const auto& script = scripts[firstUntakenScript];

        if (auto event = decodeEmitScript (script))
            events.push_back (std::move (*event));
        else
            events.push_back ({ "<unparsable>", script });
    }

    return events;
}

std::optional<TestWebViewBackend::PageEvent> TestWebViewBackend::decodeEmitScript (const juce::String& script)
{
    const juce::String prefix { "window.__JUCE__.backend.emitByBackend(" };

    if (! script.startsWith (prefix))
        return std::nullopt;

    auto rest = script.substring (prefix.length());
    // In emitByBackend("ready", '{}'); the text before ", '" is "ready" with its quotes.
    const auto comma = rest.indexOf (", '");

    if (comma < 0)
        return std::nullopt;

    juce::var eventId;

    // The brackets let the JSON parser read the quoted id as a one-element array, so two values, a
    // number or bad quoting all fail here.
    if (juce::JSON::parse ("[" + rest.substring (0, comma) + "]", eventId).failed()
        || ! eventId.isArray() || eventId.size() != 1 || ! eventId[0].isString())
        return std::nullopt;

    auto literal = rest.substring (comma + 3);
    auto p = literal.getCharPointer();
    const auto jsonText = readSingleQuotedLiteral (p);

    // Only ");" may follow the closing quote; trailing text makes the script a malformed emit.
    if (! jsonText.has_value() || juce::String (p) != ");" || ! isStrictJson (*jsonText))
        return std::nullopt;

    juce::var payload;

    // The brackets let bare scalar payloads such as 5 or "x" parse as well as objects.
    if (juce::JSON::parse ("[" + *jsonText + "]", payload).failed() || payload.size() != 1)
        return std::nullopt;

    return PageEvent { eventId[0].toString(), payload[0] };
}

void TestWebViewBackend::postMessageFromPage (const juce::String& messageText)
{
    context.core.handlePageMessage (messageText);
}

ResourceResponse TestWebViewBackend::requestResource (const juce::String& path)
{
    return context.core.handleResourceRequest (path);
}

bool TestWebViewBackend::answerNextEvaluation (const EvaluationResult& result)
{
    if (pendingCallbacks.empty())
        return false;

    // The callback is taken off the queue before it runs, so if it evaluates another script, that
    // script's callback is queued behind the others without disturbing this one.
    auto callback = std::move (pendingCallbacks.front());
    pendingCallbacks.pop_front();
    callback (result);
    return true;
}

void TestWebViewBackend::goToURL (const juce::String& url, const juce::StringArray&)
{
    urls.add (url);
    // As with a real load, the core then stops delivering completions of calls made by the
    // previous document.
    context.core.pageLoadStarted();
}

void TestWebViewBackend::evaluateJavascript (const juce::String& script, EvaluationCallback callback)
{
    scripts.add (script);

    // Evaluations made without a callback are not queued, so answerNextEvaluation passes over
    // them.
    if (callback != nullptr)
        pendingCallbacks.push_back (std::move (callback));
}

//==============================================================================
TestWebViewBackend::Scope::Scope()
    : factory ([this] (WebViewBackendContext c)
      {
          auto backend = std::make_unique<TestWebViewBackend> (c);
          last = backend.get();
          return backend;
      })
{
}

} // namespace tandrel::webview
