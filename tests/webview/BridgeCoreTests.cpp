/*
 * Checks the native side of the page bridge. It decodes what the page posts, hands invokes to
 * native functions and events to listeners, and answers through a script-sending callback. Most
 * tests build a BridgeConfig and wrap a core in CoreUnderTest, which collects every script the
 * core sends. They feed page messages to handlePageMessage, then decode the collected emit scripts
 * back into events to check them. Other tests cover the emit script's form and escaping, resource
 * requests, and the user script carrying initialisation data. The last test runs the page side in
 * node, when node is installed.
 */
#include "TestHelpers.h"

#include <thread>

namespace tandrel::webview::test
{

using Event = TestWebViewBackend::PageEvent;

/** A bridge core wired to a list of the scripts it sends to the page. */
struct CoreUnderTest
{
    explicit CoreUnderTest (BridgeConfig config)
        : core (std::move (config), [this] (const juce::String& s) { scripts.add (s); })
    {
    }

    // Decodes every script collected so far into a page event, then clears the list, so each call
    // sees only the scripts sent since the previous one.
    std::vector<Event> takeEvents()
    {
        std::vector<Event> events;

        for (const auto& s : scripts)
        {
            auto event = TestWebViewBackend::decodeEmitScript (s);
            // A failed expectation, not an assertion, so the remaining scripts are still decoded;
            // the script that did not decode is left out of the result.
            EXPECT_TRUE (event.has_value()) << "the page could not run: " << s;

            if (event.has_value())
                events.push_back (*event);
        }

        scripts.clear();
        return events;
    }

    // Declared before core, so it is built before, and destroyed after, the core whose callback
    // appends to it.
    juce::StringArray scripts;
    BridgeCore core;
};

// Builds the page message for a call. The name is pasted in unescaped and paramsJson is raw JSON
// text, so both must already be valid. The resultId comes back as the completion's promiseId. For
// example, invoke ("f", "[]", 7) posts the payload {"name":"f","params":[],"resultId":7}.
juce::String invoke (const juce::String& name, const juce::String& paramsJson, int resultId)
{
    return pageMessage ("__juce__invoke", "{\"name\":\"" + name + "\",\"params\":" + paramsJson
                                            + ",\"resultId\":" + juce::String (resultId) + "}");
}

//==============================================================================
TEST (BridgeCore, NativeFunctionsReceiveThePageArgumentsAndSettleThePromiseWithTheirResult)
{
    struct Case
    {
        const char* what;
        juce::var result, expected;
    };

    // The number's full digits and the string's quote, backslash and newline must all survive the
    // trip to JSON and back.
    const juce::var object (new juce::DynamicObject());
    object.getDynamicObject()->setProperty ("pts", juce::Array<juce::var> { 0.0, 0.20000000298023224 });
    object.getDynamicObject()->setProperty ("name", "it's \"quoted\" \\ and\nnew");

    // A control character and multi-byte UTF-8 text, both of which must arrive unchanged.
    const juce::String awkwardText (juce::CharPointer_UTF8 ("a\x07 \xc3\xa9 \xe2\x80\xa8"));

    const Case cases[] = {
        { "void result arrives as null",            juce::var(),            juce::var() },
        { "undefined result arrives as null",       juce::var::undefined(), juce::var() },
        { "object with escapes survives the trip",  object,                 object },
        { "text with a bell and non-ASCII",         awkwardText,            awkwardText },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        juce::Array<juce::var> received;

        BridgeConfig config;
        // Records the arguments and settles at once with the case's result.
        config.nativeFunctions.emplace_back ("setCustomCurve", [&] (const juce::Array<juce::var>& args, NativeFunctionCompletion complete)
        {
            received = args;
            complete (c.result);
        });

        CoreUnderTest t (std::move (config));
        // The params array has three elements (a nested array, an object and a number), so the
        // function gets three arguments.
        t.core.handlePageMessage (invoke ("setCustomCurve", R"([[[0,1],[0.5,0.25]],{"interp":"step"},3])", 7));

        ASSERT_EQ (received.size(), 3);
        EXPECT_EQ (toJson (received[0]), "[[0, 1], [0.5, 0.25]]");
        EXPECT_EQ (received[1]["interp"].toString(), "step");
        EXPECT_EQ (static_cast<int> (received[2]), 3);

        const auto events = t.takeEvents();
        ASSERT_EQ (events.size(), 1u);
        EXPECT_EQ (events[0].eventId, "__juce__complete");
        // The payload lists promiseId before result, and the promiseId is the resultId passed to
        // invoke.
        EXPECT_TRUE (toJson (events[0].payload).startsWith (R"({"promiseId": 7, "result": )"));
        EXPECT_EQ (toJson (events[0].payload["result"]), toJson (c.expected));
        EXPECT_FALSE (t.scripts.joinIntoString ("").contains ("undefined"));
    }
}

TEST (BridgeCore, EveryCallSettlesExactlyOnce)
{
    NativeFunctionCompletion kept;

    BridgeConfig config;
    // Settles twice; only the first result (1) reaches the page.
    config.nativeFunctions.emplace_back ("twice",  [] (const juce::Array<juce::var>&, NativeFunctionCompletion c) { c (1); c (2); });
    // A throwing function still settles its promise, with null.
    config.nativeFunctions.emplace_back ("throws", [] (const juce::Array<juce::var>&, NativeFunctionCompletion) { throw std::runtime_error ("x"); });
    // Keeps the completion to call it after a page load.
    config.nativeFunctions.emplace_back ("later",  [&] (const juce::Array<juce::var>&, NativeFunctionCompletion c) { kept = c; });
    CoreUnderTest t (std::move (config));

    t.core.handlePageMessage (invoke ("twice", "[]", 0));
    t.core.handlePageMessage (invoke ("throws", "[]", 1));
    // A name with no registered function still settles its promise, with null.
    t.core.handlePageMessage (invoke ("unknown", "[]", 2));
    // Params that are not an array still reach the function, which settles with 1.
    t.core.handlePageMessage (invoke ("twice", "{\"not\":\"an array\"}", 3));

    const auto events = t.takeEvents();
    ASSERT_EQ (events.size(), 4u);
    EXPECT_EQ (toJson (events[0].payload), R"({"promiseId": 0, "result": 1})");
    EXPECT_EQ (toJson (events[1].payload), R"({"promiseId": 1, "result": null})");
    EXPECT_EQ (toJson (events[2].payload), R"({"promiseId": 2, "result": null})");
    EXPECT_EQ (toJson (events[3].payload), R"({"promiseId": 3, "result": 1})");

    // A completion kept past a page load would settle an unrelated promise of the new page,
    // which counts its ids from 0 again.
    t.core.handlePageMessage (invoke ("later", "[]", 4));
    // After the page starts loading, completions handed out before it do nothing.
    t.core.pageLoadStarted();
    kept ("stale");
    EXPECT_TRUE (t.takeEvents().empty());
}

TEST (BridgeCore, CompletionFromAnotherThreadIsDeliveredOnTheMessageThread)
{
    NativeFunctionCompletion kept;

    BridgeConfig config;
    config.nativeFunctions.emplace_back ("slow", [&] (const juce::Array<juce::var>&, NativeFunctionCompletion c) { kept = c; });
    CoreUnderTest t (std::move (config));

    t.core.handlePageMessage (invoke ("slow", "[]", 5));
    // The completion runs on another thread, which is joined before the checks.
    std::thread ([&] { kept ("done"); }).join();

    // Nothing is sent at once: the result is posted to the message thread.
    EXPECT_TRUE (t.scripts.isEmpty());
    // The script appears only once messages are pumped.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return ! t.scripts.isEmpty(); }));

    const auto events = t.takeEvents();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (toJson (events[0].payload), R"({"promiseId": 5, "result": "done"})");
}

TEST (BridgeCore, MalformedPageMessagesAreDropped)
{
    int listenerCalls = 0, functionCalls = 0;

    BridgeConfig config;
    config.eventListeners.emplace_back ("ev", [&] (juce::var) { ++listenerCalls; });
    config.nativeFunctions.emplace_back ("f", [&] (const juce::Array<juce::var>&, NativeFunctionCompletion c) { ++functionCalls; c ({}); });
    CoreUnderTest t (std::move (config));

    // In turn: not JSON; not an object; no eventId; an eventId that is not a string; no payload;
    // an invoke with no resultId; an invoke with a string resultId; an invoke with no name. Each
    // is dropped without reaching a listener or function and without any script being sent, so not
    // even an error completion goes back.
    for (const auto* message : { "not json",
                                 "[object Object]",
                                 R"({"payload":1})",
                                 R"({"eventId":5,"payload":1})",
                                 R"({"eventId":"ev"})",
                                 R"({"eventId":"__juce__invoke","payload":{"name":"f","params":[]}})",
                                 R"({"eventId":"__juce__invoke","payload":{"name":"f","params":[],"resultId":"1"}})",
                                 R"({"eventId":"__juce__invoke","payload":{"params":[],"resultId":1}})" })
        t.core.handlePageMessage (message);

    EXPECT_EQ (listenerCalls, 0);
    EXPECT_EQ (functionCalls, 0);
    EXPECT_TRUE (t.scripts.isEmpty());
}

TEST (BridgeCore, EventListenersGetThePayloadInRegistrationOrder)
{
    juce::StringArray calls;

    BridgeConfig config;
    // Both "ev" listeners get each payload in the order they were added, and "other" gets nothing.
    config.eventListeners.emplace_back ("ev",    [&] (juce::var p) { calls.add ("first " + toJson (p)); });
    config.eventListeners.emplace_back ("other", [&] (juce::var p) { calls.add ("other " + toJson (p)); });
    config.eventListeners.emplace_back ("ev",    [&] (juce::var p) { calls.add ("second " + toJson (p)); });
    CoreUnderTest t (std::move (config));

    t.core.handlePageMessage (pageMessage ("ev", R"({"eventType":"valueChanged","value":0.5})"));
    // A null payload is still delivered; only a missing payload drops the message.
    t.core.handlePageMessage (pageMessage ("ev", "null"));

    EXPECT_EQ (calls, juce::StringArray ({ R"(first {"eventType": "valueChanged", "value": 0.5})",
                                           R"(second {"eventType": "valueChanged", "value": 0.5})",
                                           "first null", "second null" }));
}

//==============================================================================
TEST (BridgeCore, EmitScriptHasTheBridgeFormAndEscaping)
{
    // The value is first made JSON, then put in a single-quoted JavaScript literal, where '
    // becomes \' and each backslash is doubled. So a'b\c becomes "a'b\\c" and then '"a\'b\\\\c"'.
    EXPECT_EQ (BridgeCore::makeEmitScript ("ev", juce::String ("a'b\\c")),
               R"(window.__JUCE__.backend.emitByBackend("ev", '"a\'b\\\\c"');)");

    // The undefined property, the undefined list element and infinity all come back as null. The
    // text, with its closing script tag, control characters, quotes and backslash, comes back
    // unchanged.
    auto nested = new juce::DynamicObject();
    nested->setProperty ("gone", juce::var::undefined());
    nested->setProperty ("list", juce::Array<juce::var> { juce::var::undefined(), true, std::numeric_limits<double>::infinity() });
    nested->setProperty ("text", "</script>\r\n\t'\"\\");

    const auto event = TestWebViewBackend::decodeEmitScript (BridgeCore::makeEmitScript ("liveState", juce::var (nested)));
    ASSERT_TRUE (event.has_value());
    EXPECT_EQ (event->eventId, "liveState");
    EXPECT_EQ (toJson (event->payload), R"({"gone": null, "list": [null, true, null], "text": "</script>\r\n\t'\"\\"})");
}

//==============================================================================
TEST (BridgeCore, ResourceRequestsAreAnsweredFromTheProvider)
{
    juce::StringArray requested;

    BridgeConfig config;
    // Records every path asked for; only "/" is found.
    config.resourceProvider = [&] (const juce::String& path) -> std::optional<Resource>
    {
        requested.add (path);

        if (path != "/")
            return std::nullopt;

        // The body holds a zero byte and 0xff, which must pass through unchanged.
        return Resource { { std::byte { '<' }, std::byte { 0 }, std::byte { 0xff } }, "text/html" };
    };

    // A core with no send callback can still answer resource requests.
    BridgeCore core (config, nullptr);

    const auto found = core.handleResourceRequest ("/");
    EXPECT_EQ (found.statusCode, 200);
    EXPECT_EQ (found.mimeType, "text/html");
    EXPECT_EQ (found.headers["Content-Type"], "text/html");
    EXPECT_EQ (found.body, (std::vector<std::byte> { std::byte { '<' }, std::byte { 0 }, std::byte { 0xff } }));
    // With no allowedOrigin set, no CORS header is added.
    EXPECT_FALSE (found.headers.containsKey ("Access-Control-Allow-Origin"));

    // The path reaches the provider as given, with its doubled slash and percent escape kept.
    const auto missing = core.handleResourceRequest ("//sp%20ace.js");
    EXPECT_EQ (missing.statusCode, 404);
    EXPECT_TRUE (missing.body.empty());
    EXPECT_EQ (requested, juce::StringArray ({ "/", "//sp%20ace.js" }));

    config.allowedOrigin = "juce://juce.backend";
    // A throwing provider gives a 404, and the allowed origin header is still added.
    config.resourceProvider = [] (const juce::String&) -> std::optional<Resource> { throw std::runtime_error ("x"); };
    BridgeCore withOrigin (config, nullptr);
    const auto failed = withOrigin.handleResourceRequest ("/");
    EXPECT_EQ (failed.statusCode, 404);
    EXPECT_EQ (failed.headers["Access-Control-Allow-Origin"], "juce://juce.backend");

    // With no provider at all, every request gets a 404.
    EXPECT_EQ (BridgeCore (BridgeConfig{}, nullptr).handleResourceRequest ("/").statusCode, 404);
    EXPECT_EQ (BridgeCore::getResourceProviderRoot(), "juce://juce.backend/");
}

//==============================================================================
TEST (BridgeCore, UserScriptCarriesTheInitialisationData)
{
    BridgeConfig config;
    // Null handlers still register their names: functions under __juce__functions and listeners
    // among the global event ids.
    config.nativeFunctions.emplace_back ("getShapes", nullptr);
    config.nativeFunctions.emplace_back ("setCustomCurve", nullptr);
    config.eventListeners.emplace_back ("__juce__slidermix", nullptr);
    // Repeated keys gather their values, in order, into one array.
    config.initialisationData.emplace_back ("__juce__sliders", "mix");
    config.initialisationData.emplace_back ("__juce__sliders", "band");
    // Each value becomes one element, so a single array value gives [[1, "two"]].
    config.initialisationData.emplace_back ("custom", juce::Array<juce::var> { 1, "two" });
    config.userScripts.add ("window.appScript = 1;");

    const auto lines = juce::StringArray::fromLines (BridgeCore (config, nullptr).getUserScript());

    // The registered global event ids list __juce__invoke first, then the listeners' ids.
    for (const auto* expected : { R"(window.__JUCE__.initialisationData["__juce__platform"] = ["linux"];)",
                                  R"(window.__JUCE__.initialisationData["__juce__functions"] = ["getShapes","setCustomCurve"];)",
                                  R"(window.__JUCE__.initialisationData["__juce__sliders"] = ["mix","band"];)",
                                  R"(window.__JUCE__.initialisationData["custom"] = [[1, "two"]];)",
                                  R"(window.__JUCE__.initialisationData["__juce__registeredGlobalEventIds"] = ["__juce__invoke","__juce__slidermix"];)" })
        EXPECT_TRUE (lines.contains (expected)) << expected;

    // User scripts come after the bridge's own script, so the last one is the last line.
    EXPECT_EQ (lines[lines.size() - 1], "window.appScript = 1;");
}

//==============================================================================
// The injected script and the emit scripts, run by a real JavaScript engine: the page side of
// the round trip that the tests above check from the native side.
TEST (BridgeCore, PageSideRoundTripInAJavaScriptEngine)
{
    juce::ChildProcess probe;

    // Skips the test when node cannot run; waiting with -1 has no time limit.
    if (! probe.start (juce::StringArray { "node", "--version" }) || ! probe.waitForProcessToFinish (-1) // it always ends
        || probe.getExitCode() != 0)
        GTEST_SKIP() << "node is not available";

    juce::Array<juce::var> invoked;

    BridgeConfig config;
    config.nativeFunctions.emplace_back ("f", [&] (const juce::Array<juce::var>& args, NativeFunctionCompletion c) { invoked = args; c ({}); });
    config.initialisationData.emplace_back ("__juce__comboBoxes", "rate");
    CoreUnderTest t (std::move (config));

    const juce::var tricky (new juce::DynamicObject());
    tricky.getDynamicObject()->setProperty ("text", juce::String (juce::CharPointer_UTF8 ("it's \"q\" \\ \n\x07 \xc3\xa9 \xe2\x80\xa8")));
    tricky.getDynamicObject()->setProperty ("n", 0.10000000149011612);

    // A stub window records what the page posts. After the user script, two listeners are added to
    // "ev" and the tricky value is emitted; the first listener is then removed. A null is emitted,
    // then an event that no one listens for, then an invoke, then an event with no payload.
    const auto script = juce::StringArray {
        "const posted = [];",
        "globalThis.window = { __JUCE__: { postMessage: (m) => posted.push(m) } };",
        t.core.getUserScript(),
        "const b = window.__JUCE__.backend;",
        "const got = [];",
        "const t0 = b.addEventListener('ev', (o) => got.push(['a', o]));",
        "const t1 = b.addEventListener('ev', (o) => got.push(['b', o]));",
        BridgeCore::makeEmitScript ("ev", tricky),
        "b.removeEventListener(t0);",
        BridgeCore::makeEmitScript ("ev", juce::var()),
        BridgeCore::makeEmitScript ("nobody", 1),
        "b.emitEvent('__juce__invoke', { name: 'f', params: [[0, 1], 'x'], resultId: 0 });",
        "b.emitEvent('dropped');",
        "process.stdout.write(JSON.stringify({ tokens: [t0, t1], got, posted, init: window.__JUCE__.initialisationData }));"
    }.joinIntoString ("\n");

    const juce::TemporaryFile file (".js");
    ASSERT_TRUE (file.getFile().replaceWithText (script));

    juce::ChildProcess node;
    ASSERT_TRUE (node.start (juce::StringArray { "node", file.getFile().getFullPathName() }, juce::ChildProcess::wantStdOut));
    const auto output = node.readAllProcessOutput();

    const auto result = parse (output);
    // Each listener token is a pair of the event id and a per-event index counting from 0.
    EXPECT_EQ (toJson (result["tokens"]), R"([["ev", 0], ["ev", 1]])");

    const auto& got = *result["got"].getArray();
    ASSERT_EQ (got.size(), 3) << output;
    EXPECT_EQ (toJson (got[0]), toJson (juce::Array<juce::var> { juce::var ("a"), tricky }));
    EXPECT_EQ (toJson (got[1]), toJson (juce::Array<juce::var> { juce::var ("b"), tricky }));
    // After the removal, only the second listener gets the null.
    EXPECT_EQ (toJson (got[2]), R"(["b", null])");

    EXPECT_EQ (toJson (result["init"]["__juce__platform"]), R"(["linux"])");
    EXPECT_EQ (toJson (result["init"]["__juce__functions"]), R"(["f"])");
    EXPECT_EQ (toJson (result["init"]["__juce__comboBoxes"]), R"(["rate"])");
    // __juce__toggles is present, as an empty array, though nothing was configured for it.
    EXPECT_EQ (toJson (result["init"]["__juce__toggles"]), "[]");

    // What the page posted goes back into the core: the invoke reaches the function, and an
    // event without a payload (which JSON.stringify leaves out) is dropped.
    const auto& posted = *result["posted"].getArray();
    ASSERT_EQ (posted.size(), 2);
    EXPECT_EQ (posted[0].toString(), R"({"eventId":"__juce__invoke","payload":{"name":"f","params":[[0,1],"x"],"resultId":0}})");
    EXPECT_EQ (posted[1].toString(), R"({"eventId":"dropped"})");

    // Cleared so that only the replayed messages' scripts are counted.
    t.scripts.clear();
    for (const auto& message : posted)
        t.core.handlePageMessage (message.toString());

    EXPECT_EQ (toJson (invoked), R"([[0, 1], "x"])");
    ASSERT_EQ (t.scripts.size(), 1);
    // The replayed invoke settles promise 0 with null, as the function completes with an empty
    // value.
    EXPECT_EQ (t.scripts[0], R"(window.__JUCE__.backend.emitByBackend("__juce__complete", '{"promiseId": 0, "result": null}');)");
}

} // namespace tandrel::webview::test
