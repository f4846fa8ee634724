// The web-view helper: runs WebKitGTK in a process of its own, so that GTK and WebKit never load
// into the host. The web view starts it with one end of a socket pair as file descriptor 3
// ("--fd 3") and embeds its GtkPlug window; frames on the socket are described in
// tandrel_HelperWire.h. The helper exits when the socket reaches end-of-file.

#include "tandrel_HelperWire.h"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

namespace
{
using namespace tandrel::webview::wire;

// The helper first reads the init frame, blocking, to learn the user script and whether native
// integration is wanted. It then starts GTK, builds an ephemeral WebKit view with a juce: scheme
// and an optional message handler, embeds it in a GtkPlug and reports the plug's id in a ready
// frame. After that the socket is switched to non-blocking, and the GLib main loop calls onInput,
// which drains the socket and dispatches load, evaluate and resource-response frames. Helper is
// the state every callback shares: the socket, the partly assembled input, the message key, the
// view, and the scheme requests still awaiting an answer. WebKit callbacks send frames back for
// page messages, resource requests, committed loads and evaluation results.
struct Helper
{
    int fd = -1;
    FrameAssembler input;
    std::string messageKey;
    WebKitWebView* view = nullptr;
    std::uint64_t nextRequestId = 1;
    std::map<std::uint64_t, WebKitURISchemeRequest*> pendingRequests;
};

[[noreturn]] void quitNow (int status)
{
    // The web view is gone or talks nonsense: leave at once, since tearing WebKit down buys
    // nothing (its own processes end when their connection to this one closes).
    std::_Exit (status);
}

// Writes the whole frame before returning, waiting in poll whenever the socket is full. Any other
// failure means the peer is gone, and the helper exits with status 0.
void sendFrame (Helper& helper, FrameWriter&& writer)
{
    const auto frame = writer.finish();

    if (frame.empty())
        return;

    std::size_t sent = 0;

    while (sent < frame.size())
    {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of raising SIGPIPE.
        const auto n = ::send (helper.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

        if (n > 0)
        {
            sent += (std::size_t) n;
        }
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        {
            // A timeout of -1 waits without limit until the socket is writable, which holds up the
            // GTK loop meanwhile.
            pollfd p { helper.fd, POLLOUT, 0 };
            ::poll (&p, 1, -1);
        }
        else
        {
            quitNow (0);
        }
    }
}

// Blocks until one whole frame has arrived (used only for the first one).
bool readFrameBlocking (Helper& helper, FrameType& type, std::string& body)
{
    for (;;)
    {
        // Already buffered data is checked before reading, so a frame that has already arrived is
        // returned at once.
        switch (helper.input.next (type, body))
        {
            case FrameAssembler::Result::frame:          return true;
            case FrameAssembler::Result::protocolError:  return false;
            case FrameAssembler::Result::needMoreData:   break;
        }

        char buffer[65536];
        // The socket is still blocking here, so this read waits. Bytes beyond the first frame stay
        // in helper.input for processFrames.
        const auto n = ::read (helper.fd, buffer, sizeof (buffer));

        if (n > 0)
            helper.input.append (buffer, (std::size_t) n);
        else if (! (n < 0 && errno == EINTR))
            return false;
    }
}

//==============================================================================
// The page's side: the transport that hands the page's messages to this process. Only messages
// carrying this run's key are passed on, which only the injected top-frame script knows.
std::string makeTransportScript (const std::string& key)
{
    // Wraps postMessage so that each message leaves prefixed by the key: with key K, a page call
    // postMessage("x") reaches onScriptMessage as "Kx".
    return "(function () {\n"
           "  var handler = window.webkit.messageHandlers.__JUCE__;\n"
           "  var key = \"" + key + "\";\n"
           "  window.__JUCE__ = { postMessage: function (message) { handler.postMessage(key + String(message)); } };\n"
           "})();";
}

void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto& helper = *static_cast<Helper*> (data);
    auto* value = webkit_javascript_result_get_js_value (result);

    // Non-string messages are ignored.
    if (! jsc_value_is_string (value))
        return;

    // The text is a fresh copy, freed below once the view into it is no longer used.
    gchar* text = jsc_value_to_string (value);
    const std::string_view message (text);

    // Messages without the key prefix are dropped, and the key is stripped before the message is
    // forwarded.
    if (message.size() >= helper.messageKey.size() && message.substr (0, helper.messageKey.size()) == helper.messageKey)
        sendFrame (helper, std::move (FrameWriter (FrameType::pageMessage).string (message.substr (helper.messageKey.size()))));

    g_free (text);
}

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer data)
{
    auto& helper = *static_cast<Helper*> (data);
    const auto id = helper.nextRequestId++;
    // A reference is taken so the request outlives this callback until answerResourceRequest
    // finishes it. Ids rise by one per request and are never reused.
    helper.pendingRequests[id] = WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request));

    const auto* path = webkit_uri_scheme_request_get_path (request);
    // A request without a path is sent with an empty one.
    sendFrame (helper, std::move (FrameWriter (FrameType::resourceRequest).u64 (id).string (path != nullptr ? path : "")));
}

gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // The page lives in this one view: requests for new windows go nowhere.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    {
        webkit_policy_decision_ignore (decision);
        return TRUE;
    }

    // FALSE leaves every other decision to WebKit's default handling.
    return FALSE;
}

void onLoadChanged (WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // Only the committed stage of a load is reported.
    if (event == WEBKIT_LOAD_COMMITTED)
        sendFrame (*static_cast<Helper*> (data), FrameWriter (FrameType::loadCommitted));
}

// One is allocated for each evaluation that wants a reply, and onEvaluated frees it.
struct EvaluationContext
{
    Helper* helper;
    std::uint64_t id;
};

void onEvaluated (GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<EvaluationContext> context (static_cast<EvaluationContext*> (data));
    GError* error = nullptr;
    // A failed script gives javascriptException; any other error gives unsupportedReturnType with
    // its message; undefined gives undefinedValue with empty text; otherwise the value is sent as
    // compact JSON.
    auto* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);

    auto outcome = EvaluationOutcome::value;
    std::string text;

    if (value == nullptr)
    {
        outcome = (error != nullptr && error->code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED) ? EvaluationOutcome::javascriptException
                                                                                            : EvaluationOutcome::unsupportedReturnType;
        text = error != nullptr ? error->message : "";
    }
    else if (jsc_value_is_undefined (value))
    {
        outcome = EvaluationOutcome::undefinedValue;
    }
    else if (gchar* json = jsc_value_to_json (value, 0))
    {
        text = json;
        g_free (json);
    }
    else
    {
        outcome = EvaluationOutcome::unsupportedReturnType;
    }

    if (error != nullptr)
        g_error_free (error);

    if (value != nullptr)
        g_object_unref (value);

    sendFrame (*context->helper, std::move (FrameWriter (FrameType::evaluateResult)
                                                .u64 (context->id)
                                                .u8 (static_cast<std::uint8_t> (outcome))
                                                .string (text)));
}

//==============================================================================
void load (Helper& helper, FrameReader& reader)
{
    // Body layout: URL, header count, then one "Name: value" line per header.
    const std::string url (reader.bytes());
    const auto numHeaders = reader.u32();

    auto* request = webkit_uri_request_new (url.c_str());
    auto* headers = webkit_uri_request_get_http_headers (request);

    // Reading stops early once the reader reports a failure.
    for (std::uint32_t i = 0; i < numHeaders && reader.isOk(); ++i)
    {
        const std::string line (reader.bytes());
        const auto colon = line.find (':');

        if (headers != nullptr && colon != std::string::npos)
        {
            // Spaces after the colon are skipped, so "Accept:  text/html" gives name "Accept" and
            // value "text/html". Lines without a colon are ignored.
            const auto valueStart = std::min (line.find_first_not_of (' ', colon + 1), line.size());
            soup_message_headers_append (headers, line.substr (0, colon).c_str(), line.substr (valueStart).c_str());
        }
    }

    // The page is only loaded when the reader reports the frame complete. The request is released
    // in either case.
    if (reader.isComplete())
        webkit_web_view_load_request (helper.view, request);

    g_object_unref (request);
}

void evaluate (Helper& helper, FrameReader& reader)
{
    const auto id = reader.u64();
    const auto script = reader.bytes();

    if (! reader.isComplete())
        return;

    // Id 0 asks for no reply, so no callback or context is created.
    if (id == 0)
    {
        webkit_web_view_evaluate_javascript (helper.view, script.data(), (gssize) script.size(),
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }

    webkit_web_view_evaluate_javascript (helper.view, script.data(), (gssize) script.size(),
                                         nullptr, nullptr, nullptr, onEvaluated, new EvaluationContext { &helper, id });
}

// Body layout: request id, status, MIME type, header count, name/value pairs, then the response
// body.
void answerResourceRequest (Helper& helper, FrameReader& reader)
{
    const auto id = reader.u64();
    const auto status = reader.u32();
    const std::string mimeType (reader.bytes());
    const auto numHeaders = reader.u32();

    auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);

    for (std::uint32_t i = 0; i < numHeaders && reader.isOk(); ++i)
    {
        const std::string name (reader.bytes());
        const std::string value (reader.bytes());
        soup_message_headers_append (headers, name.c_str(), value.c_str());
    }

    const auto body = reader.bytes();
    const auto found = helper.pendingRequests.find (id);

    // A malformed frame, or an id that is unknown or already answered, is dropped after freeing
    // the headers.
    if (! reader.isComplete() || found == helper.pendingRequests.end())
    {
        soup_message_headers_unref (headers);
        return;
    }

    auto* request = found->second;
    // The entry is erased before finishing, so the same id cannot be answered twice.
    helper.pendingRequests.erase (found);

    // g_bytes_new copies the body, so the stream does not depend on the frame's buffer.
    auto* bytes = g_bytes_new (body.data(), body.size());
    auto* stream = g_memory_input_stream_new_from_bytes (bytes);
    auto* response = webkit_uri_scheme_response_new (stream, (gint64) body.size());

    // A reason phrase is given only for 200 and 404; any other status gets null.
    webkit_uri_scheme_response_set_status (response, status, status == 200 ? "OK" : (status == 404 ? "Not Found" : nullptr));

    // Both the header and the response's own type: a top-level document is judged by the latter.
    if (! mimeType.empty())
        webkit_uri_scheme_response_set_content_type (response, mimeType.c_str());

    webkit_uri_scheme_response_set_http_headers (response, headers);
    webkit_uri_scheme_request_finish_with_response (request, response);

    g_object_unref (response);
    g_object_unref (stream);
    g_bytes_unref (bytes);
    // This releases the reference taken in onSchemeRequest.
    g_object_unref (request);
}

// Dispatches every whole frame already buffered and returns once only a partial frame remains. A
// protocol error exits with status 1, and unknown frame types, including a second init, are
// ignored.
void processFrames (Helper& helper)
{
    FrameType type {};
    std::string body;

    for (;;)
    {
        const auto result = helper.input.next (type, body);

        if (result == FrameAssembler::Result::needMoreData)
            return;

        if (result == FrameAssembler::Result::protocolError)
            quitNow (1);

        FrameReader reader (body);

        switch (type)
        {
            case FrameType::load:              load (helper, reader); break;
            case FrameType::evaluate:          evaluate (helper, reader); break;
            case FrameType::resourceResponse:  answerResourceRequest (helper, reader); break;
            default:                           break;
        }
    }
}

// Reads until EAGAIN, which the non-blocking socket reports when it is drained, then handles what
// arrived. HUP and ERR end up in a read that returns 0 or fails, and the helper exits.
gboolean onInput (gint, GIOCondition, gpointer data)
{
    auto& helper = *static_cast<Helper*> (data);

    for (;;)
    {
        char buffer[65536];
        const auto n = ::read (helper.fd, buffer, sizeof (buffer));

        if (n > 0)
            helper.input.append (buffer, (std::size_t) n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            quitNow (0);  // end-of-file or a broken connection: the web view is gone
    }

    processFrames (helper);
    // Returning G_SOURCE_CONTINUE keeps the watch installed.
    return G_SOURCE_CONTINUE;
}

int parseFd (int argc, char** argv)
{
    // The first "--fd" that has a value after it wins; when it is missing, or is the last
    // argument, the result is -1.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view (argv[i]) == "--fd")
            return std::atoi (argv[i + 1]);

    return -1;
}
} // namespace

int main (int argc, char** argv)
{
    // A write to a closed socket then fails with an error instead of killing the process.
    std::signal (SIGPIPE, SIG_IGN);

    Helper helper;
    helper.fd = parseFd (argc, argv);

    // F_GETFD fails when the descriptor is not open, so a wrong number is caught before any
    // reading.
    if (helper.fd < 0 || ::fcntl (helper.fd, F_GETFD) < 0)
    {
        std::fprintf (stderr, "usage: %s --fd <socket>\n(started by the plug-in's web view)\n", argv[0]);
        return 2;
    }

    FrameType type {};
    std::string body;

    // The first frame must be init; anything else, end-of-file or a protocol error exits with
    // status 1.
    if (! readFrameBlocking (helper, type, body) || type != FrameType::init)
        return 1;

    FrameReader init (body);
    // Init body layout: the user script, then a flag for native integration.
    const std::string userScript (init.bytes());
    const bool nativeIntegration = init.u8() != 0;

    if (! init.isComplete())
        return 1;

    // WebKitGTK embedded into an X11 window must itself run on X11.
    gdk_set_allowed_backends ("x11");

    // GTK start-up failure, such as having no X11 display, exits with status 3.
    if (! gtk_init_check (&argc, &argv))
        return 3;

    // An ephemeral context keeps no website data on disk.
    auto* context = webkit_web_context_new_ephemeral();
    // juce: URLs are answered through onSchemeRequest and the resource frames.
    webkit_web_context_register_uri_scheme (context, "juce", onSchemeRequest, &helper, nullptr);

    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* contentManager = webkit_user_content_manager_new();

    // Without native integration no message handler is registered and the user script is not
    // injected.
    if (nativeIntegration)
    {
        // A fresh random key is made on each run.
        gchar* key = g_uuid_string_random();
        helper.messageKey = key;
        g_free (key);

        g_signal_connect (contentManager, "script-message-received::__JUCE__", G_CALLBACK (onScriptMessage), &helper);
        // The handler name matches the one the transport script posts to.
        webkit_user_content_manager_register_script_message_handler (contentManager, "__JUCE__");

        const auto script = makeTransportScript (helper.messageKey) + "\n" + userScript;
        // The transport comes first, so the user script already finds window.__JUCE__ when it runs
        // at document start in the top frame.
        auto* userScriptObject = webkit_user_script_new (script.c_str(),
                                                         WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                         nullptr, nullptr);
        webkit_user_content_manager_add_script (contentManager, userScriptObject);
        webkit_user_script_unref (userScriptObject);
    }

    helper.view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                                 "web-context", context,
                                                 "settings", settings,
                                                 "user-content-manager", contentManager,
                                                 nullptr));

    g_signal_connect (helper.view, "decide-policy", G_CALLBACK (onDecidePolicy), &helper);
    g_signal_connect (helper.view, "load-changed", G_CALLBACK (onLoadChanged), &helper);

    // The plug starts unembedded, and the web view embeds it using the id sent in the ready frame.
    auto* plug = gtk_plug_new (0);
    gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (helper.view));
    gtk_widget_show_all (plug);

    // The ready frame goes out while the socket is still blocking.
    sendFrame (helper, std::move (FrameWriter (FrameType::ready).u64 ((std::uint64_t) gtk_plug_get_id (GTK_PLUG (plug)))));

    ::fcntl (helper.fd, F_SETFL, ::fcntl (helper.fd, F_GETFL) | O_NONBLOCK);
    // The socket is made non-blocking before the watch is added, so the read loop in onInput can
    // stop at EAGAIN.
    g_unix_fd_add (helper.fd, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &helper);

    // Frames that arrived together with the init frame are already buffered.
    processFrames (helper);

    // Runs until the web view closes its end of the socket.
    gtk_main();
    return 0;
}
