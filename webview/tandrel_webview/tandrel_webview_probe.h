#pragma once

/*  A probe into the web views of one binary (e.g. the plug-in), for tools and tests that host it
    in their own process: it reports what the page bridge carries and runs scripts in the page.

    The web-view layer exports these functions from the binary it is built into; a host that
    loaded the binary finds them by name (dlsym). They change nothing while no trace is set and
    no script is run. Call them on the thread the binary's web views run on (for a hosted
    plug-in's editor, the host's UI thread), or while none exists; the callbacks come there.

    Plain C, so that a host needs nothing of the layer but this header.
*/

#ifdef __cplusplus
extern "C" {
#endif

/*  One record of the bridge traffic. kind is one of:
      "load"      a new document is being loaded (text is empty);
      "resource"  a request for a file under the resource-provider root: "<status> <path>";
      "page"      a message the page posted, as its JSON text;
      "event"     the id of an event sent to the page (native-function results included).  */
typedef void (*tandrel_webview_trace_fn) (void* context, const char* kind, const char* text);

/*  The outcome of a script: succeeded is 1 with the script's value as JSON text ("undefined"
    when it has none), or 0 with the error's message.  */
typedef void (*tandrel_webview_result_fn) (void* context, int succeeded, const char* text);

/*  How the binary that holds the web views exports the functions below.  */
#if defined(_WIN32)
 #define TANDREL_WEBVIEW_PROBE_EXPORT __declspec (dllexport)
#else
 #define TANDREL_WEBVIEW_PROBE_EXPORT __attribute__ ((visibility ("default")))
#endif

#define TANDREL_WEBVIEW_PROBE_SET_TRACE_NAME "tandrel_webview_probe_set_trace"
#define TANDREL_WEBVIEW_PROBE_EVALUATE_NAME  "tandrel_webview_probe_evaluate"

typedef void (*tandrel_webview_probe_set_trace_fn) (tandrel_webview_trace_fn, void*);
typedef int (*tandrel_webview_probe_evaluate_fn) (const char*, tandrel_webview_result_fn, void*);

/*  Sends every record of every web view of the binary to fn, until it is called again; a null
    fn stops the trace.  */
void tandrel_webview_probe_set_trace (tandrel_webview_trace_fn fn, void* context);

/*  Runs script (UTF-8) in the page of the binary's most recently created web view that still
    exists. Returns 0 when there is none; otherwise 1, and fn (if not null) is called once with
    the outcome, unless the web view is destroyed first.  */
int tandrel_webview_probe_evaluate (const char* script, tandrel_webview_result_fn fn, void* context);

#ifdef __cplusplus
}
#endif
