// The real engine: the WebKitGTK helper, started next to this test program, in an X display
// (CI gives one with Xvfb). Without a display they skip.

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "TestHelpers.h"

#include <csignal>
#include <set>
#include <sys/types.h>
#include <unistd.h>

namespace tandrel::webview::test
{

namespace
{
    /** The helpers this test program has started and not yet reaped (zombies included). */
    std::vector<pid_t> helperProcesses()
    {
        std::vector<pid_t> children;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
        {
            const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
            const auto name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
            const auto afterName = stat.fromLastOccurrenceOf (")", false, false);
            const auto fields = juce::StringArray::fromTokens (afterName, " ", {});

            // The kernel keeps the first 15 characters of the program's name.
            if (name == juce::String ("tandrel-webview-helper").substring (0, 15)
                && fields.size() > 2 && fields[2].getIntValue() == (int) ::getpid())
                children.push_back ((pid_t) entry.getFile().getFileName().getIntValue());
        }

        return children;
    }

    /** The state letter of a process (R, S, T, Z...), or 0 when it does not exist. */
    char processState (pid_t pid)
    {
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        return (char) stat.fromLastOccurrenceOf (") ", false, false)[0];
    }

    /** The threads of this process. */
    std::set<int> threadIds()
    {
        std::set<int> ids;

        for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
            ids.insert (entry.getFile().getFileName().getIntValue());

        return ids;
    }

    int ignoreXErrors (::Display*, XErrorEvent*)   { return 0; }

    std::vector<std::byte> makeBinaryData()
    {
        std::vector<std::byte> data (300000);

        for (size_t i = 0; i < data.size(); ++i)
            data[i] = std::byte (static_cast<unsigned char> ((i * 7) & 0xff));

        return data;
    }

    int checksum (const std::vector<std::byte>& data)
    {
        int sum = 0;

        for (auto b : data)
            sum = (sum + (int) b) % 65521;

        return sum;
    }

    const char* const indexHtml = R"html(<!doctype html>
<html><body style="margin:0;background:#2e8b57">
<iframe src="/frame.html" id="frame"></iframe>
<script type="module">
const backend = window.__JUCE__.backend;
const pending = new Map();
let nextId = 0;
backend.addEventListener("__juce__complete", (r) => { pending.get(r.promiseId)(r.result); pending.delete(r.promiseId); });
const call = (name, ...params) => new Promise((resolve) => {
  const id = nextId++;
  pending.set(id, resolve);
  backend.emitEvent("__juce__invoke", { name, params, resultId: id });
});

backend.addEventListener("ping", (payload) => call("report", "ping", payload));

const frameSaid = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
const bytes = new Uint8Array(await (await fetch("/data.bin")).arrayBuffer());
let sum = 0;
for (const b of bytes) sum = (sum + b) % 65521;
const missing = await fetch("/sub/missing.txt?x=1");
const echoed = await call("echo", "h\u00e9llo \u2028 '\"\\", [1, 2]);

call("report", "loaded", {
  platform: window.__JUCE__.initialisationData.__juce__platform,
  functions: window.__JUCE__.initialisationData.__juce__functions,
  size: bytes.length, sum, missingStatus: missing.status, echoed,
  frame: await frameSaid
});
</script></body></html>)html";

    // A frame may not reach the native side: it gets no bridge, and what it posts straight to
    // the engine's message channel is dropped.
    const char* const frameHtml = R"html(<!doctype html><script>
try {
  window.webkit.messageHandlers.__JUCE__.postMessage('{"eventId":"__juce__invoke","payload":{"name":"report","params":["forged",null],"resultId":99}}');
} catch (e) {}
parent.postMessage(typeof window.__JUCE__, "*");
</script>)html";

    std::vector<std::byte> bytesOf (const char* text)
    {
        const auto* p = reinterpret_cast<const std::byte*> (text);
        return { p, p + std::strlen (text) };
    }

    /** A window with a web view on the default backend, serving the test page. */
    struct PageWindow
    {
        PageWindow()
        {
            window.addAndMakeVisible (webView);
            window.setBounds (0, 0, 640, 400);
            webView.setBounds (window.getLocalBounds());
            window.addToDesktop (0);
            window.setVisible (true);
        }

        WebBrowserComponent::Options options()
        {
            return WebBrowserComponent::Options{}
                .withNativeIntegrationEnabled()
                .withResourceProvider ([this] (const juce::String& path) -> std::optional<WebBrowserComponent::Resource>
                {
                    requestedPaths.add (path);

                    if (path == "/")             return WebBrowserComponent::Resource { bytesOf (indexHtml), "text/html" };
                    if (path == "/frame.html")   return WebBrowserComponent::Resource { bytesOf (frameHtml), "text/html" };
                    if (path == "/data.bin")     return WebBrowserComponent::Resource { makeBinaryData(), "application/octet-stream" };
                    return std::nullopt;
                })
                .withNativeFunction ("echo", [] (const juce::Array<juce::var>& args, WebBrowserComponent::NativeFunctionCompletion complete)
                {
                    complete (args);
                })
                .withNativeFunction ("report", [this] (const juce::Array<juce::var>& args, WebBrowserComponent::NativeFunctionCompletion complete)
                {
                    reports.set (args[0].toString(), args[1]);
                    complete ({});
                });
        }

        bool isEmbedded() const   { return webView.getNumChildComponents() == 1; }

        juce::NamedValueSet reports;
        juce::StringArray requestedPaths;
        juce::Component window;
        WebBrowserComponent webView { options() };
    };

    struct HelperFixture : ::testing::Test
    {
        void SetUp() override
        {
           #if ! TANDREL_WEBVIEW_HAS_HELPER
            GTEST_SKIP() << "built without the WebKitGTK helper";
           #endif

            if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty()
                || juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
                GTEST_SKIP() << "needs an X display";

            // A bare X server without a window manager answers some of JUCE's requests with
            // errors that Xlib's default handler would end the program for.
            juce::X11Symbols::getInstance()->xSetErrorHandler (ignoreXErrors);
            ASSERT_TRUE (waitFor ([] { return helperProcesses().empty(); })) << "the helpers of an earlier test were not reaped";
        }

        // Helper start-up can take minutes on a loaded two-core machine; the limit only bounds the
        // wait, which ends once the condition holds.
        template <typename Condition>
        static ::testing::AssertionResult waitFor (Condition&& condition)
        {
            constexpr double limitSeconds = 300.0;
            const auto end = juce::Time::getMillisecondCounterHiRes() + limitSeconds * 1000.0;
            while (! condition() && juce::Time::getMillisecondCounterHiRes() < end)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

            if (condition())
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << "the condition did not hold within " << limitSeconds << " s";
        }
    };
}

//==============================================================================
TEST_F (HelperFixture, PageRunsInTheHelperAndTalksToTheNativeSide)
{
    PageWindow page;
    page.webView.goToURL (WebBrowserComponent::getResourceProviderRoot());

    ASSERT_TRUE (waitFor ([&] { return page.reports.contains ("loaded"); })) << page.requestedPaths.joinIntoString (" ");
    EXPECT_TRUE (page.isEmbedded());

    const auto loaded = page.reports["loaded"];
    EXPECT_EQ (toJson (loaded["platform"]), R"(["linux"])");
    EXPECT_EQ (toJson (loaded["functions"]), R"(["echo", "report"])");
    EXPECT_EQ (static_cast<int> (loaded["size"]), 300000);
    EXPECT_EQ (static_cast<int> (loaded["sum"]), checksum (makeBinaryData()));
    EXPECT_EQ (static_cast<int> (loaded["missingStatus"]), 404);
    EXPECT_EQ (toJson (loaded["echoed"]), toJson (juce::Array<juce::var> { juce::String (juce::CharPointer_UTF8 ("h\xc3\xa9llo \xe2\x80\xa8 '\"\\")),
                                                                         juce::Array<juce::var> { 1, 2 } }));
    EXPECT_EQ (loaded["frame"].toString(), "undefined");
    EXPECT_FALSE (page.reports.contains ("forged"));
    EXPECT_TRUE (page.requestedPaths.contains ("/sub/missing.txt"));

    // Native to page: an event, answered by the page through a native function.
    const juce::var ping (new juce::DynamicObject());
    ping.getDynamicObject()->setProperty ("text", juce::String (juce::CharPointer_UTF8 ("\xe2\x9c\x93 it's")));
    ping.getDynamicObject()->setProperty ("values", juce::Array<juce::var> { 0.10000000149011612, true, juce::var() });
    page.webView.emitEventIfBrowserIsVisible ("ping", ping);

    ASSERT_TRUE (waitFor ([&] { return page.reports.contains ("ping"); }));
    EXPECT_EQ (toJson (page.reports["ping"]), toJson (ping));

    // Scripts evaluated in the page answer their own callbacks, values and errors alike.
    juce::StringArray answers;
    auto record = [&] (const WebBrowserComponent::EvaluationResult& r)
    {
        answers.add (r.getResult() != nullptr ? toJson (*r.getResult()) : "error: " + r.getError()->message);
    };

    page.webView.evaluateJavascript ("[1, 'two', { a: null }]", record);
    page.webView.evaluateJavascript ("undefinedFunction()");
    page.webView.evaluateJavascript ("undefinedFunction()", record);
    page.webView.evaluateJavascript ("document.body.style.margin", record);

    ASSERT_TRUE (waitFor ([&] { return answers.size() == 3; }));
    EXPECT_EQ (answers[0], R"([1, "two", {"a": null}])");
    EXPECT_TRUE (answers[1].startsWith ("error: ") && answers[1].contains ("undefinedFunction")) << answers[1];
    EXPECT_EQ (answers[2], R"("0px")");

    // The page follows the web view's size.
    page.window.setSize (800, 500);
    page.webView.setBounds (page.window.getLocalBounds());

    juce::String size;
    EXPECT_TRUE (waitFor ([&]
    {
        page.webView.evaluateJavascript ("[innerWidth, innerHeight]", [&] (const WebBrowserComponent::EvaluationResult& r)
        {
            if (r.getResult() != nullptr)
                size = toJson (*r.getResult());
        });

        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return size == "[800, 500]";
    })) << size;
    EXPECT_EQ (page.webView.getChildComponent (0)->getBounds(), page.webView.getLocalBounds());
}

TEST_F (HelperFixture, ClosingTheWebViewEndsItsHelper)
{
    for (int i = 0; i < 20; ++i)
    {
        {
            PageWindow page;
            page.webView.goToURL (WebBrowserComponent::getResourceProviderRoot());
            ASSERT_TRUE (waitFor ([&] { return page.isEmbedded(); })) << "round " << i;
            ASSERT_EQ (helperProcesses().size(), 1u);
        }

        ASSERT_TRUE (waitFor ([] { return helperProcesses().empty(); })) << "round " << i << ": the helper was not reaped";
    }
}

TEST_F (HelperFixture, AHelperThatDiesOrHangsLeavesAWorkingWebViewAndNoProcess)
{
    {
        PageWindow page;
        ASSERT_TRUE (waitFor ([&] { return page.isEmbedded(); }));
        ASSERT_EQ (helperProcesses().size(), 1u);

        ::kill (helperProcesses()[0], SIGKILL);
        ASSERT_TRUE (waitFor ([&] { return helperProcesses().empty(); }));
        EXPECT_FALSE (page.isEmbedded());

        // Everything native still works; there is just no page.
        bool failed = false;
        page.webView.evaluateJavascript ("1", [&] (const WebBrowserComponent::EvaluationResult& r) { failed = r.getError() != nullptr; });
        page.webView.emitEventIfBrowserIsVisible ("ping", 1);
        page.webView.goToURL (WebBrowserComponent::getResourceProviderRoot());
        page.window.setSize (700, 420);
        EXPECT_TRUE (failed);
    }

    {
        PageWindow page;
        ASSERT_TRUE (waitFor ([&] { return page.isEmbedded(); }));
        ::kill (helperProcesses()[0], SIGSTOP);
    }

    EXPECT_TRUE (waitFor ([] { return helperProcesses().empty(); })) << "the stopped helper was not reaped";
}

// Closing hands the helper to a reaper and returns: a helper that cannot end by itself (stopped)
// still exists when the close returns, and is reaped once it has ended.
TEST_F (HelperFixture, ClosingDoesNotWaitForTheHelper)
{
    // Far longer than the close and the look at /proc can take on a loaded machine, so the reaper
    // does not kill the stopped helper before the test has looked.
    setHelperGracePeriod (std::chrono::seconds (30));
    const struct RestoreGrace { ~RestoreGrace() { setHelperGracePeriod (std::chrono::seconds (1)); } } restoreGrace;

    pid_t helper = 0;

    {
        PageWindow page;
        ASSERT_TRUE (waitFor ([&] { return page.isEmbedded(); }));
        ASSERT_EQ (helperProcesses().size(), 1u);
        helper = helperProcesses()[0];

        ::kill (helper, SIGSTOP);
        ASSERT_TRUE (waitFor ([&] { return processState (helper) == 'T'; })) << "the helper did not stop: " << processState (helper);
    }

    EXPECT_EQ (helperProcesses(), std::vector<pid_t> { helper }) << "the close waited for the helper";

    // Let go, the helper finds its socket closed and ends by itself; the reaper reaps it.
    ::kill (helper, SIGCONT);
    EXPECT_TRUE (waitFor ([] { return helperProcesses().empty(); })) << "the helper was not reaped after the close";
}

// Web views closed while their helpers start, reopened at once, and several open at a time: every
// helper goes, and so does the reaper's thread.
TEST_F (HelperFixture, QuickReopeningAndSeveralWebViewsLeaveNoHelperNorThread)
{
    const auto isSubsetOf = [] (const std::set<int>& a, const std::set<int>& b) { return std::includes (b.begin(), b.end(), a.begin(), a.end()); };

    // Whatever threads the first web view starts for good are there before the count.
    {
        PageWindow page;
        ASSERT_TRUE (waitFor ([&] { return page.isEmbedded(); }));
    }
    ASSERT_TRUE (waitFor ([] { return helperProcesses().empty(); }));
    const auto threadsBefore = threadIds();

    for (int i = 0; i < 5; ++i)
    {
        {
            PageWindow startingUp;
        }

        std::vector<std::unique_ptr<PageWindow>> pages (3);

        for (auto& page : pages)
            page = std::make_unique<PageWindow>();

        ASSERT_TRUE (waitFor ([&] { return std::all_of (pages.begin(), pages.end(), [] (auto& p) { return p->isEmbedded(); }); }))
            << "round " << i;

        pages.erase (pages.begin() + 1);
        ASSERT_TRUE (waitFor ([] { return helperProcesses().size() == 2; }))
            << "round " << i << ": " << helperProcesses().size() << " helpers for two web views";
    }

    EXPECT_TRUE (waitFor ([] { return helperProcesses().empty(); })) << helperProcesses().size() << " helpers were not reaped";
    EXPECT_TRUE (waitFor ([&] { return isSubsetOf (threadIds(), threadsBefore); })) << "threads started with the web views still run";
}

TEST (WebViewEngine, WithoutADisplayNoHelperIsStarted)
{
    ASSERT_TRUE (pumpMessagesUntil ([] { return helperProcesses().empty(); })) << "the helpers of an earlier test were not reaped";

    const auto display = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});
    ::unsetenv ("DISPLAY");

    {
        WebBrowserComponent webView { WebBrowserComponent::Options{}.withNativeIntegrationEnabled() };
        webView.goToURL (WebBrowserComponent::getResourceProviderRoot());

        bool failed = false;
        webView.evaluateJavascript ("1", [&] (const WebBrowserComponent::EvaluationResult& r) { failed = r.getError() != nullptr; });
        EXPECT_TRUE (failed);
        EXPECT_TRUE (helperProcesses().empty());
    }

    if (display.isNotEmpty())
        ::setenv ("DISPLAY", display.toRawUTF8(), 1);
}

} // namespace tandrel::webview::test
