/*
 * Connects native code to a page's script bridge. getUserScript builds the script that installs
 * window.__JUCE__.backend and the initialisation data. emitEvent turns native events into
 * emitByBackend calls handed to the script sink. handlePageMessage parses what the page posts and
 * dispatches it to native functions and listeners. handleResourceRequest serves files through the
 * provider. Each of these steps is reported to one trace sink shared by every BridgeCore in the
 * binary, and pageLoadStarted advances a generation so that native-function results from an
 * earlier page are dropped.
 */
namespace tandrel::webview
{

namespace
{
    // The page posts native-function calls under the invoke id; each answer goes back under the
    // complete id as {promiseId, result}.
    const juce::Identifier invokeEventId   { "__juce__invoke" };
    const juce::Identifier completeEventId { "__juce__complete" };

    // Installs window.__JUCE__.backend and the default initialisation data unless a script
    // before it did so already. Listener tokens are [eventId, number], numbers counting from 0
    // within each event id; emitByBackend calls the listeners of an id in the order they were added.
    constexpr const char* backendScript = R"js((function () {
  "use strict";

  if (typeof window.__JUCE__ === "undefined") {
    console.warn("The native side provided no transport; messages to it are dropped.");
    window.__JUCE__ = { postMessage: function () {} };
  }

  var bridge = window.__JUCE__;

  if (typeof bridge.initialisationData === "undefined") {
    bridge.initialisationData = {
      __juce__platform: [],
      __juce__functions: [],
      __juce__registeredGlobalEventIds: [],
      __juce__sliders: [],
      __juce__toggles: [],
      __juce__comboBoxes: []
    };
  }

  if (typeof bridge.backend !== "undefined")
    return;

  var listenersByEventId = new Map();
  var nextNumberByEventId = new Map();

  bridge.backend = {
    addEventListener: function (eventId, listener) {
      if (!listenersByEventId.has(eventId)) {
        listenersByEventId.set(eventId, new Map());
        nextNumberByEventId.set(eventId, 0);
      }

      var number = nextNumberByEventId.get(eventId);
      nextNumberByEventId.set(eventId, number + 1);
      listenersByEventId.get(eventId).set(number, listener);
      return [eventId, number];
    },

    removeEventListener: function (token) {
      var listeners = listenersByEventId.get(token[0]);

      if (listeners !== undefined)
        listeners.delete(token[1]);
    },

    emitEvent: function (eventId, object) {
      window.__JUCE__.postMessage(JSON.stringify({ eventId: eventId, payload: object }));
    },

    emitByBackend: function (eventId, jsonText) {
      var object = JSON.parse(jsonText);
      var listeners = listenersByEventId.get(eventId);

      if (listeners === undefined)
        return;

      Array.from(listeners.values()).forEach(function (listener) { listener(object); });
    }
  };
})();)js";

    // Searches arrays and object properties recursively, so toPageJson copies the payload only
    // when some part of it is undefined.
    bool containsUndefined (const juce::var& v)
    {
        if (v.isUndefined())
            return true;

        if (auto* array = v.getArray())
            return std::any_of (array->begin(), array->end(), [] (const auto& e) { return containsUndefined (e); });

        if (auto* object = v.getDynamicObject())
            for (const auto& property : object->getProperties())
                if (containsUndefined (property.value))
                    return true;

        return false;
    }

    // Builds a deep copy in which undefined becomes a void var, which the JSON writer emits as
    // null. Arrays and objects are rebuilt, so the caller's var is left unchanged; every other
    // value is returned as it is.
    juce::var withUndefinedAsNull (const juce::var& v)
    {
        if (v.isUndefined())
            return {};

        if (auto* array = v.getArray())
        {
            juce::Array<juce::var> copy;

            for (const auto& e : *array)
                copy.add (withUndefinedAsNull (e));

            return copy;
        }

        if (auto* object = v.getDynamicObject())
        {
            auto copy = new juce::DynamicObject();

            for (const auto& property : object->getProperties())
                copy->setProperty (property.name, withUndefinedAsNull (property.value));

            return juce::var (copy);
        }

        return v;
    }

    // JUCE's JSON writer escapes the BEL character as "\a", which is not JSON; every other
    // escape it writes is. Rewrites that one escape as "\u0007".
    juce::String repairJsonEscapes (const juce::String& json)
    {
        // Fast path: text without a backslash followed by 'a' is returned unchanged.
        if (! json.contains ("\\a"))
            return json;

        juce::String result;
        result.preallocateBytes (json.getNumBytesAsUTF8() + 16);

        for (auto p = json.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            // A backslash at the very end has no partner and is copied alone.
            if (c == '\\' && ! p.isEmpty())
            {
                const auto escaped = p.getAndAdvance();

                if (escaped == 'a')
                    result << "\\u0007";
                else
                    result << juce::String::charToString (c) << juce::String::charToString (escaped);
            }
            else
            {
                result << juce::String::charToString (c);
            }
        }

        return result;
    }

    // A function-local static, created on first use and shared by all BridgeCore objects in this
    // binary.
    BridgeCore::TraceSink& traceSink()
    {
        static BridgeCore::TraceSink sink;
        return sink;
    }

    // For example, say "hi" becomes "say \"hi\"", quotes included.
    juce::String quotedJsonString (const juce::String& text)
    {
        return repairJsonEscapes (juce::JSON::toString (juce::var (text)));
    }

    // Makes text the content of a single-quoted JavaScript string literal whose value is text.
    juce::String toSingleQuotedLiteralContent (const juce::String& text)
    {
        // Backslashes are doubled before quotes are escaped; in the other order, the backslash
        // added before each quote would be doubled too. For example, it's becomes it\'s.
        return text.replace ("\\", "\\\\").replace ("'", "\\'");
    }
}

//==============================================================================
BridgeCore::BridgeCore (BridgeConfig configIn, ScriptSink scriptSink)
    : config (std::move (configIn)),
      sink (std::move (scriptSink))
{
}

BridgeCore::~BridgeCore() = default;

// Produces backendScript, then one array assignment per initialisation key, then
// config.userScripts, all joined by newlines. Several values under one key, or a config key that
// matches a built-in key, end up in the same array.
juce::String BridgeCore::getUserScript() const
{
    // Values of each key in the order they were added; keys sorted (the order is immaterial,
    // since each key is one plain assignment).
    std::map<juce::String, juce::StringArray> valuesByKey;

    valuesByKey["__juce__platform"].add (quotedJsonString (getPlatformName()));

    for (const auto& [name, function] : config.nativeFunctions)
        valuesByKey["__juce__functions"].add (quotedJsonString (name.toString()));

    for (const auto& [key, value] : config.initialisationData)
        valuesByKey[key].add (repairJsonEscapes (juce::JSON::toString (withUndefinedAsNull (value), true)));

    juce::StringArray eventIds;

    // The invoke id is registered only when native functions exist, which matches the check in
    // handlePageMessage.
    if (! config.nativeFunctions.empty())
        eventIds.add (quotedJsonString (invokeEventId.toString()));

    // Several listeners on one id register that id once. With native function f and a listener on
    // x, the array is ["__juce__invoke","x"].
    for (const auto& [eventId, listener] : config.eventListeners)
        eventIds.addIfNotAlreadyThere (quotedJsonString (eventId.toString()));

    // This assignment replaces any values that config.initialisationData gave under this key.
    valuesByKey["__juce__registeredGlobalEventIds"] = eventIds;

    juce::StringArray pieces;
    pieces.add (backendScript);

    for (const auto& [key, values] : valuesByKey)
        pieces.add ("window.__JUCE__.initialisationData[" + quotedJsonString (key) + "] = ["
                    + values.joinIntoString (",") + "];");

    pieces.addArray (config.userScripts);
    return pieces.joinIntoString ("\n");
}

// The event is traced before it is sent; without a script sink it is only traced.
void BridgeCore::emitEvent (const juce::Identifier& eventId, const juce::var& payload)
{
    trace ("event", eventId.toString());

    if (sink != nullptr)
        sink (makeEmitScript (eventId, payload));
}

// Expects {"eventId": string, "payload": any}, the shape backend.emitEvent posts. Anything else is
// traced and then dropped without a reply.
void BridgeCore::handlePageMessage (const juce::String& messageText)
{
    trace ("page", messageText);

    juce::var message;

    if (juce::JSON::parse (messageText, message).failed())
        return;

    auto* object = message.getDynamicObject();

    if (object == nullptr || ! object->getProperty ("eventId").isString() || ! object->hasProperty ("payload"))
        return;

    const juce::Identifier eventId { object->getProperty ("eventId").toString() };

    if (! eventId.isValid())
        return;

    const auto payload = object->getProperty ("payload");

    // An invoke message is passed to the native function and then also to any listeners registered
    // for the invoke id.
    if (eventId == invokeEventId && ! config.nativeFunctions.empty())
        invokeNativeFunction (payload);

    // A listener may destroy the web view (and with it this object) while handling its event.
    juce::WeakReference<BridgeCore> self (this);

    // Listeners run in config order, and each listener whose id matches runs once.
    for (const auto& [id, listener] : config.eventListeners)
    {
        if (id != eventId || listener == nullptr)
            continue;

        try
        {
            listener (payload);
        }
        catch (...)
        {
            // An exception must not escape into the host's message loop.
            DBG ("A listener of " << eventId.toString() << " threw an exception");
        }

        if (self.get() == nullptr)
            return;
    }
}

// The payload is {name, resultId, params}. A params value that is not an array gives the function
// no arguments.
void BridgeCore::invokeNativeFunction (const juce::var& payload)
{
    auto* call = payload.getDynamicObject();

    if (call == nullptr)
        return;

    const auto name = call->getProperty ("name");
    const auto resultId = call->getProperty ("resultId");

    // Without an integer result id the call cannot be answered at all.
    if (! name.isString() || ! (resultId.isInt() || resultId.isInt64()))
        return;

    juce::Array<juce::var> arguments;

    if (auto* params = call->getProperty ("params").getArray())
        arguments = *params;

    // The flag is shared by every copy of the completion. However many copies the function keeps,
    // only the first call delivers a result.
    auto completed = std::make_shared<std::atomic<bool>>(false);

    // The generation is captured at call time. If pageLoadStarted runs before the result arrives,
    // the result is dropped; it is also dropped if this object has been destroyed.
    NativeFunctionCompletion completion = [self = juce::WeakReference<BridgeCore> (this),
                                           generation = pageGeneration,
                                           resultId,
                                           completed] (juce::var result)
    {
        // Each call settles its promise once; later completions are ignored.
        if (completed->exchange (true))
            return;

        auto deliver = [self, generation, resultId, result]
        {
            if (auto* core = self.get())
                if (core->pageGeneration == generation)
                    core->sendCompletion (resultId, result);
        };

        // Results are delivered on the message thread. A completion from another thread is posted
        // with callAsync, and the object and generation checks run only when it executes.
        if (juce::MessageManager::existsAndIsCurrentThread())
            deliver();
        else
            juce::MessageManager::callAsync (std::move (deliver));
    };

    // A linear search by name string; when names repeat, the first match wins.
    const auto function = std::find_if (config.nativeFunctions.begin(), config.nativeFunctions.end(),
                                         [&] (const auto& f) { return f.first.toString() == name.toString(); });

    // An unknown name, or a function that throws, still settles the promise (with null) rather
    // than leaving the page waiting forever.
    if (function == config.nativeFunctions.end() || function->second == nullptr)
    {
        completion ({});
        return;
    }

    try
    {
        function->second (arguments, completion);
    }
    catch (...)
    {
        DBG ("Native function " << name.toString() << " threw an exception");
        // If the function already called its completion before throwing, this null is ignored
        // because of the completed flag.
        completion ({});
    }
}

// Goes through emitEvent, so the answer is traced as an "event" and serialised by toPageJson like
// any other payload.
void BridgeCore::sendCompletion (const juce::var& resultId, const juce::var& result)
{
    auto object = new juce::DynamicObject();
    object->setProperty ("promiseId", resultId);
    object->setProperty ("result", result);
    emitEvent (completeEventId, juce::var (object));
}

// The origin header is set before the lookup, so failed responses carry it too. When the provider
// is missing, returns nothing or throws, the response keeps ResourceResponse's default status and
// body.
ResourceResponse BridgeCore::handleResourceRequest (const juce::String& path) const
{
    ResourceResponse response;

    if (config.allowedOrigin.has_value())
        response.headers.set ("Access-Control-Allow-Origin", *config.allowedOrigin);

    std::optional<Resource> resource;

    try
    {
        if (config.resourceProvider != nullptr)
            resource = config.resourceProvider (path);
    }
    catch (...)
    {
        DBG ("The resource provider threw an exception for " << path);
    }

    if (resource.has_value())
    {
        response.statusCode = 200;
        response.mimeType = resource->mimeType;
        response.body = std::move (resource->data);
        response.headers.set ("Content-Type", response.mimeType);
    }

    // Recorded as, for example, "200 index.html".
    trace ("resource", juce::String (response.statusCode) + " " + path);
    return response;
}

// The increment makes every pending native-function completion from the old page deliver nothing.
void BridgeCore::pageLoadStarted()
{
    trace ("load", {});
    ++pageGeneration;
}

// Replaces the one sink shared by all instances; an empty sink stops the trace.
void BridgeCore::setTraceSink (TraceSink sink)
{
    traceSink() = std::move (sink);
}

void BridgeCore::trace (const char* kind, const juce::String& text)
{
    if (auto& sink = traceSink())
        sink (kind, text);
}

//==============================================================================
juce::String BridgeCore::getPlatformName()
{
   #if JUCE_LINUX || JUCE_BSD
    return "linux";
   #elif JUCE_MAC
    return "macos";
   #elif JUCE_IOS
    return "ios";
   #elif JUCE_WINDOWS
    return "windows";
   #elif JUCE_ANDROID
    return "android";
   #else
    return {};
   #endif
}

// Windows and Android serve resources over an https URL; the other platforms use a juce: scheme.
const juce::String& BridgeCore::getResourceProviderRoot()
{
   #if JUCE_WINDOWS || JUCE_ANDROID
    static const juce::String root { "https://juce.backend/" };
   #else
    static const juce::String root { "juce://juce.backend/" };
   #endif
    return root;
}

juce::String BridgeCore::toPageJson (const juce::var& payload)
{
    const auto& sanitised = containsUndefined (payload) ? withUndefinedAsNull (payload) : payload;
    // The JSON is written on one line, because it is placed inside a single-quoted literal that
    // cannot hold raw line breaks.
    return repairJsonEscapes (juce::JSON::toString (sanitised, true));
}

// For event x and payload {"a":"it's"}, the result is window.__JUCE__.backend.emitByBackend("x",
// '{"a":"it\'s"}'); the page then parses the JSON text back into an object.
juce::String BridgeCore::makeEmitScript (const juce::Identifier& eventId, const juce::var& payload)
{
    return "window.__JUCE__.backend.emitByBackend(" + quotedJsonString (eventId.toString()) + ", '"
           + toSingleQuotedLiteralContent (toPageJson (payload)) + "');";
}

} // namespace tandrel::webview
