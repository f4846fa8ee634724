/*
 * Implements the probe's two exported entry points for web views built on JUCE's own
 * WebBrowserComponent. A host sets a trace callback, held in one process-wide sink, and asks for
 * scripts to run in the newest live web view. BridgeProbe registers itself as the lifetime
 * listener of every web view whose options it builds, so construction and destruction keep the
 * list of live views current. When a trace is already set at build time, it also wraps the
 * resource provider to report each request. It also adds a page script whose reports come back
 * through a dedicated event listener into the same sink.
 */
#include "tandrel_BridgeProbe.h"

#include "../tandrel_webview/tandrel_webview_probe.h"

#include <algorithm>
#include <vector>

namespace tandrel::webview
{
namespace
{
    // The id of the page's reports; no page code uses it.
    constexpr const char* reportEventId = "__tandrel_probe";

    // A function pointer and its context; a null fn means no trace is set.
    struct TraceSink
    {
        tandrel_webview_trace_fn fn = nullptr;
        void* context = nullptr;
    };

    TraceSink& traceSink()
    {
        // A function-local static, so it is created on first use whatever the order of static
        // initialisation in the binary.
        static TraceSink sink;
        return sink;
    }

    void trace (const char* kind, const juce::String& text)
    {
        // Taken by value, so the call below uses the sink as it was when read.
        const auto sink = traceSink();
        if (sink.fn != nullptr)
            sink.fn (sink.context, kind, text.toRawUTF8());
    }

    // The web views that exist, oldest first.
    std::vector<juce::WebBrowserComponent*>& liveWebViews()
    {
        static std::vector<juce::WebBrowserComponent*> views;
        return views;
    }

    // Runs at the start of every document, after JUCE's bridge script: reports a new document,
    // every message the page posts and the id of every event the page receives, through the
    // page's own transport.
    const char* const pageReportScript = R"js(
(() => {
  const juce = window.__JUCE__;
  if (juce === undefined || juce.backend === undefined || juce.__tandrelProbe) return;
  juce.__tandrelProbe = true;
  const post = juce.postMessage;
  const report = (kind, text) => post(JSON.stringify({ eventId: "__tandrel_probe", payload: [kind, text] }));
  juce.postMessage = (message) => { post(message); report("page", String(message)); };
  const receive = juce.backend.emitByBackend.bind(juce.backend);
  juce.backend.emitByBackend = (eventId, json) => { report("event", String(eventId)); return receive(eventId, json); };
  report("load", "");
})();
)js";
} // namespace

juce::WebBrowserComponent::Options BridgeProbe::buildOptions (const juce::WebBrowserComponent::Options& initial)
{
    auto options = initial;
    // Registered before the early return, so every web view built with these options joins the
    // live list for evaluation, whether or not a trace is set.
    options = options.withWebViewLifetimeListener (this);

    // With no trace set, the page is left exactly as configured: no wrapped provider, no script
    // and no listener.
    if (traceSink().fn == nullptr)
        return options;

    // Read from initial, so only a provider set before this builder runs is wrapped.
    auto provider = initial.getResourceProvider();
    if (provider != nullptr)
    {
        options = options.withResourceProvider ([provider] (const juce::String& path)
                                                {
                                                    auto resource = provider (path);
                                                    // A found request for "index.html" traces "200
                                                    // index.html"; a missing one traces "404
                                                    // index.html".
                                                    trace ("resource", (resource.has_value() ? "200 " : "404 ") + path);
                                                    return resource;
                                                },
                                                initial.getAllowedOrigin());
    }

    return options.withUserScript (pageReportScript)
                  .withEventListener (reportEventId, [] (const juce::var& record)
                                      {
                                          // The page script sends payload [kind, text]; anything
                                          // else posted under this id is ignored.
                                          if (record.isArray() && record.size() == 2)
                                              trace (record[0].toString().toRawUTF8(), record[1].toString());
                                      });
}

void BridgeProbe::webViewConstructed (juce::WebBrowserComponent* view)
{
    // Appended, so back() is always the newest view, the one the probe evaluates in.
    liveWebViews().push_back (view);
}

void BridgeProbe::webViewDestructed (juce::WebBrowserComponent* view)
{
    auto& views = liveWebViews();
    // Erase-remove drops every entry for view; a view that was never added leaves the list
    // unchanged.
    views.erase (std::remove (views.begin(), views.end(), view), views.end());
}

} // namespace tandrel::webview

//==============================================================================
// The probe (tandrel_webview_probe.h), exported from the binary this file is built into.

extern "C" TANDREL_WEBVIEW_PROBE_EXPORT void tandrel_webview_probe_set_trace (tandrel_webview_trace_fn fn, void* context)
{
    // Replaces the whole sink and clears the context together with the function. Only web views
    // built afterwards get the page script and the wrapped provider, since buildOptions checks the
    // sink at that point.
    tandrel::webview::traceSink() = { fn, fn != nullptr ? context : nullptr };
}

extern "C" TANDREL_WEBVIEW_PROBE_EXPORT int tandrel_webview_probe_evaluate (const char* script, tandrel_webview_result_fn fn, void* context)
{
    const auto& views = tandrel::webview::liveWebViews();

    // Returns 0 when there is no web view or no script, and 1 once the script is handed to a view;
    // any result comes later through fn.
    if (views.empty() || script == nullptr)
        return 0;

    juce::WebBrowserComponent::EvaluationCallback callback;

    // With fn null the callback stays empty, and the script runs with no result reported.
    if (fn != nullptr)
    {
        callback = [fn, context] (juce::WebBrowserComponent::EvaluationResult result)
        {
            // A void or undefined value is reported as the text undefined, other values as JSON
            // with flag 1, and errors with flag 0.
            if (const auto* value = result.getResult())
                fn (context, 1, (value->isVoid() || value->isUndefined() ? juce::String ("undefined")
                                                                          : juce::JSON::toString (*value, true)).toRawUTF8());
            else if (const auto* error = result.getError())
                fn (context, 0, error->message.toRawUTF8());
            else
                fn (context, 0, "no result");
        };
    }

    // Only the newest live view runs the script.
    views.back()->evaluateJavascript (juce::String::fromUTF8 (script), std::move (callback));
    return 1;
}
