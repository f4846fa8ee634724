#pragma once

namespace tandrel::webview
{

/** A file served to the page: its bytes and the MIME type sent as its Content-Type. */
struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

/** Answers a request for a path under the resource-provider root, or gives no resource (a 404). */
using ResourceProvider = std::function<std::optional<Resource> (const juce::String&)>;

/** Settles the page's promise of one native-function call with the given value. */
using NativeFunctionCompletion = std::function<void (juce::var)>;

/** A function the page calls by name: its arguments and the completion to call once. */
using NativeFunction = std::function<void (const juce::Array<juce::var>&, NativeFunctionCompletion)>;

/** Receives the payload of every page event sent under one event id. */
using NativeEventListener = std::function<void (juce::var)>;

/** What the bridge between page and native side is made of. Built up by the web view's options. */
struct BridgeConfig
{
    /** True when the page gets the bridge (transport, backend object and initialisation data).
        Registering a native function switches it on as well. */
    bool isIntegrationEnabled() const noexcept   { return nativeIntegration || ! nativeFunctions.empty(); }

    bool nativeIntegration = false;
    ResourceProvider resourceProvider;
    std::optional<juce::String> allowedOrigin;
    std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;
    std::vector<std::pair<juce::Identifier, NativeEventListener>> eventListeners;
    std::vector<std::pair<juce::String, juce::var>> initialisationData;
    juce::StringArray userScripts;
};

/** The answer to one resource request: status 200 with body and headers, or 404 with an empty body. */
struct ResourceResponse
{
    int statusCode = 404;
    juce::String mimeType;
    std::vector<std::byte> body;
    juce::StringPairArray headers;
};

/** The outcome of evaluating a script in the page: a JSON-compatible value, or an error. */
class EvaluationResult
{
public:
    struct Error
    {
        enum class Type
        {
            unknown,
            javascriptException,
            unsupportedReturnType
        };

        Type type = Type::unknown;
        juce::String message;
    };

    explicit EvaluationResult (const juce::var& resultIn)  : value (resultIn) {}
    explicit EvaluationResult (const Error& errorIn)       : error (errorIn) {}

    /** The script's value, or null when the evaluation failed. */
    const juce::var* getResult() const    { return value.has_value() ? &*value : nullptr; }

    /** The failure, or null when the script ran. */
    const Error* getError() const         { return error.has_value() ? &*error : nullptr; }

private:
    std::optional<juce::var> value;
    std::optional<Error> error;
};

/** Receives the outcome of one script evaluation, on the message thread. */
using EvaluationCallback = std::function<void (const EvaluationResult&)>;

} // namespace tandrel::webview
