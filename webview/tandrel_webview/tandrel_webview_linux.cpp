// The Linux engine of the web view: WebKitGTK running in the helper executable that is shipped
// next to the plug-in, embedded with XEmbed. The host process itself never loads GTK or WebKit.

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "tandrel_webview.h"

#if JUCE_LINUX || JUCE_BSD

#include "native/tandrel_HelperWire.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tandrel::webview
{

namespace
{
    using namespace wire;

    constexpr const char* helperFileName = "tandrel-webview-helper";

    // Frames waiting for a helper that reads nothing any more are dropped beyond this, and the
    // helper is given up as hung.
    constexpr std::size_t maxQueuedBytes = 64u * 1024u * 1024u;

    void closeDescriptorsFrom (int first, int limit)
    {
       #ifdef SYS_close_range
        if (::syscall (SYS_close_range, (unsigned) first, ~0u, 0u) == 0)
            return;
       #endif

        for (int fd = first; fd < limit; ++fd)
            ::close (fd);
    }

    /** Starts the helper with childSocket as its descriptor 3, by fork and exec. Between the two
        the child only makes async-signal-safe calls: the host is multithreaded. */
    pid_t spawnHelper (const juce::File& executable, int childSocket)
    {
        const std::string path = executable.getFullPathName().toStdString();
        std::string fdFlag = "--fd", fdValue = "3";
        char* const argv[] = { const_cast<char*> (path.c_str()), fdFlag.data(), fdValue.data(), nullptr };
        const auto descriptorLimit = (int) juce::jlimit (64L, 65536L, ::sysconf (_SC_OPEN_MAX));

        sigset_t allSignals, previousMask;
        sigfillset (&allSignals);
        pthread_sigmask (SIG_SETMASK, &allSignals, &previousMask);

        const auto pid = ::fork();

        if (pid == 0)
        {
            if (childSocket == 3)
                ::fcntl (3, F_SETFD, 0);
            else if (::dup2 (childSocket, 3) < 0)
                ::_exit (127);

            closeDescriptorsFrom (4, descriptorLimit);

            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;

            for (int s = 1; s < NSIG; ++s)
                ::sigaction (s, &defaultAction, nullptr);

            sigset_t none;
            sigemptyset (&none);
            ::sigprocmask (SIG_SETMASK, &none, nullptr);

            ::execv (path.c_str(), argv);
            ::_exit (127);
        }

        pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
        return pid;
    }

    /**
        Ends and reaps the helpers of closed web views on a thread of its own, so that closing a
        web view never waits for a process. A helper whose socket has closed ends by itself; one
        that has not ended after gracePeriod (it hangs, or is stopped) is killed.

        The thread runs only while there are helpers to reap. When JUCE shuts down in this binary
        (a plug-in's last instance goes, before its module can be unloaded) and when the binary's
        statics are destroyed, the reaper kills the helpers it still holds, reaps them and waits
        for its thread: no code of this binary runs after it has gone. adopt() is called on the
        message thread.
    */
    class HelperReaper
    {
    public:
        static HelperReaper& getInstance()
        {
            static HelperReaper reaper;
            return reaper;
        }

        /** Takes over a helper that has been told to end (its socket is closed). Returns at once. */
        void adopt (pid_t pid)
        {
            if (finalised)
            {
                endNow (pid);
                return;
            }

            if (shutdownHook == nullptr)
                shutdownHook = new ShutdownHook (*this);

            const std::lock_guard<std::mutex> lock (mutex);
            incoming.push_back ({ pid, Clock::now() + std::chrono::milliseconds (gracePeriodMs.load()) });

            if (! threadRunning)
            {
                // A previous run has said it is done; all that is left of it is its return.
                if (thread.joinable())
                    thread.join();

                threadRunning = true;
                thread = std::thread ([this] { run(); });
            }

            wake.notify_one();
        }

        static inline std::atomic<std::int64_t> gracePeriodMs { 1000 };

        /** Kills and reaps the helpers still held, and waits for the thread. */
        void finish()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                finishing = true;
            }

            wake.notify_one();

            if (thread.joinable())
                thread.join();

            const std::lock_guard<std::mutex> lock (mutex);
            finishing = false;
        }

        ~HelperReaper()
        {
            finish();
            finalised = true;

            // JUCE may outlive this (it was not shut down); its hook must then leave the reaper be.
            if (shutdownHook != nullptr)
                shutdownHook->reaper = nullptr;
        }

    private:
        using Clock = std::chrono::steady_clock;

        static constexpr auto pollInterval = std::chrono::milliseconds (10);

        struct Helper
        {
            pid_t pid;
            Clock::time_point deadline;
        };

        /** Finishes the reaper when JUCE shuts down. */
        struct ShutdownHook final : juce::DeletedAtShutdown
        {
            explicit ShutdownHook (HelperReaper& r) : reaper (&r) {}

            ~ShutdownHook() override
            {
                if (reaper != nullptr)
                {
                    reaper->shutdownHook = nullptr;
                    reaper->finish();
                }
            }

            HelperReaper* reaper;
        };

        HelperReaper() = default;

        static bool hasEnded (pid_t pid)
        {
            for (;;)
            {
                const auto r = ::waitpid (pid, nullptr, WNOHANG);

                if (r == pid || (r < 0 && errno != EINTR))
                    return true;  // reaped, or no longer a child of ours (someone else reaped it)

                if (r == 0)
                    return false;
            }
        }

        static void endNow (pid_t pid)
        {
            if (hasEnded (pid))
                return;

            ::kill (pid, SIGKILL);

            while (::waitpid (pid, nullptr, 0) < 0 && errno == EINTR)
            {}
        }

        void run()
        {
            std::vector<Helper> waiting;

            for (;;)
            {
                bool endAll;

                {
                    std::unique_lock<std::mutex> lock (mutex);

                    if (! waiting.empty())
                        wake.wait_for (lock, pollInterval, [this] { return finishing || ! incoming.empty(); });

                    waiting.insert (waiting.end(), incoming.begin(), incoming.end());
                    incoming.clear();

                    if (waiting.empty())
                    {
                        threadRunning = false;
                        return;
                    }

                    endAll = finishing;
                }

                const auto now = Clock::now();

                waiting.erase (std::remove_if (waiting.begin(), waiting.end(), [&] (const Helper& h)
                {
                    if (endAll || now >= h.deadline)
                    {
                        endNow (h.pid);
                        return true;
                    }

                    return hasEnded (h.pid);
                }), waiting.end());
            }
        }

        std::mutex mutex;
        std::condition_variable wake;
        std::vector<Helper> incoming;
        std::thread thread;
        bool threadRunning = false, finishing = false;
        bool finalised = false;
        ShutdownHook* shutdownHook = nullptr;
    };

    int ignoreXErrors (::Display*, XErrorEvent*)   { return 0; }

    std::string toStd (const juce::String& s)
    {
        return { s.toRawUTF8(), s.getNumBytesAsUTF8() };
    }

    juce::String fromStd (std::string_view s)
    {
        return juce::String::fromUTF8 (s.data(), (int) s.size());
    }
}

//==============================================================================
class HelperWebViewBackend final : public WebViewBackend
{
public:
    static std::unique_ptr<WebViewBackend> start (WebViewBackendContext context, const juce::File& executable)
    {
        int sockets[2];

        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            return nullptr;

        const auto pid = spawnHelper (executable, sockets[1]);
        ::close (sockets[1]);

        if (pid < 0)
        {
            ::close (sockets[0]);
            return nullptr;
        }

        return std::unique_ptr<WebViewBackend> (new HelperWebViewBackend (context, pid, sockets[0]));
    }

    ~HelperWebViewBackend() override
    {
        // Give the window back while the helper still owns it, then let the helper go.
        retireEmbed();
        stopHelper();
    }

    void goToURL (const juce::String& url, const juce::StringArray& headers) override
    {
        FrameWriter frame (FrameType::load);
        frame.string (toStd (url)).u32 ((std::uint32_t) headers.size());

        for (const auto& header : headers)
            frame.string (toStd (header));

        send (frame.finish());
    }

    void evaluateJavascript (const juce::String& script, EvaluationCallback callback) override
    {
        if (lost)
        {
            if (callback != nullptr)
                callback (EvaluationResult { EvaluationResult::Error { EvaluationResult::Error::Type::unknown, "The web engine has stopped" } });

            return;
        }

        std::uint64_t id = 0;

        if (callback != nullptr)
        {
            id = nextEvaluationId++;
            pendingEvaluations.emplace (id, std::move (callback));
        }

        send (FrameWriter (FrameType::evaluate).u64 (id).string (toStd (script)).finish());
    }

    void componentChanged() override
    {
        if (embed != nullptr)
            embed->setBounds (context.component.getLocalBounds());
    }

private:
    HelperWebViewBackend (WebViewBackendContext contextIn, pid_t pidIn, int socketIn)
        : context (contextIn), pid (pidIn), socket (socketIn), wake (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        ::fcntl (socket, F_SETFL, ::fcntl (socket, F_GETFL) | O_NONBLOCK);

        const auto& core = context.core;
        const auto integration = core.isIntegrationEnabled();
        send (FrameWriter (FrameType::init)
                  .string (integration ? toStd (core.getUserScript()) : std::string())
                  .u8 (integration ? 1 : 0)
                  .finish());

        io = std::thread ([this, self = juce::WeakReference<HelperWebViewBackend> (this)] { runIo (self); });
    }

    //==============================================================================
    // Message thread

    void send (std::string frame)
    {
        if (lost || frame.empty())
            return;

        {
            const std::lock_guard<std::mutex> lock (outgoingMutex);

            if (outgoing.size() + frame.size() > maxQueuedBytes)
                hung = true;
            else
                outgoing += frame;
        }

        if (hung)
        {
            helperLost();
            return;
        }

        signalIo();
    }

    void handleFrame (FrameType type, const std::string& body)
    {
        if (lost)
            return;

        FrameReader reader (body);

        switch (type)
        {
            case FrameType::ready:
            {
                const auto windowId = reader.u64();

                if (! reader.isComplete() || windowId == 0 || embed != nullptr)
                    return;

                // Letting the embedded window resize the component (which it does only to the size
                // the component gave it) keeps JUCE's XEmbedComponent from queueing asynchronous
                // resizes that refer to it after it has been deleted.
                embed = std::make_unique<juce::XEmbedComponent> ((unsigned long) windowId, true, true);
                context.component.addAndMakeVisible (*embed);
                embed->setBounds (context.component.getLocalBounds());
                return;
            }

            case FrameType::resourceRequest:
            {
                const auto requestId = reader.u64();
                const auto path = fromStd (reader.bytes());

                if (! reader.isComplete())
                    return;

                const auto response = context.core.handleResourceRequest (path);
                FrameWriter frame (FrameType::resourceResponse);
                frame.u64 (requestId).u32 ((std::uint32_t) response.statusCode).string (toStd (response.mimeType));

                const auto& keys = response.headers.getAllKeys();
                frame.u32 ((std::uint32_t) keys.size());

                for (const auto& key : keys)
                    frame.string (toStd (key)).string (toStd (response.headers[key]));

                frame.bytes (response.body.data(), response.body.size());
                send (frame.finish());
                return;
            }

            case FrameType::evaluateResult:
            {
                const auto id = reader.u64();
                const auto outcome = static_cast<EvaluationOutcome> (reader.u8());
                const auto text = fromStd (reader.bytes());
                const auto found = pendingEvaluations.find (id);

                if (! reader.isComplete() || found == pendingEvaluations.end())
                    return;

                auto callback = std::move (found->second);
                pendingEvaluations.erase (found);
                callback (makeEvaluationResult (outcome, text));
                return;
            }

            case FrameType::loadCommitted:
                context.core.pageLoadStarted();
                return;

            case FrameType::pageMessage:
            {
                const auto message = fromStd (reader.bytes());

                // Last: what the page asks for may end with this backend destroyed.
                if (reader.isComplete())
                    context.core.handlePageMessage (message);

                return;
            }

            case FrameType::init:
            case FrameType::load:
            case FrameType::evaluate:
            case FrameType::resourceResponse:
            default:
                return;
        }
    }

    static EvaluationResult makeEvaluationResult (EvaluationOutcome outcome, const juce::String& text)
    {
        using Error = EvaluationResult::Error;

        switch (outcome)
        {
            case EvaluationOutcome::value:
            {
                // Wrapped, since JUCE's parser only takes an object or array as the whole text.
                juce::var wrapped;

                if (juce::JSON::parse ("[" + text + "]", wrapped).wasOk() && wrapped.size() == 1)
                    return EvaluationResult { wrapped[0] };

                return EvaluationResult { Error { Error::Type::unsupportedReturnType, "The result is not JSON" } };
            }

            case EvaluationOutcome::undefinedValue:         return EvaluationResult { juce::var::undefined() };
            case EvaluationOutcome::javascriptException:    return EvaluationResult { Error { Error::Type::javascriptException, text } };
            case EvaluationOutcome::unsupportedReturnType:  return EvaluationResult { Error { Error::Type::unsupportedReturnType, text } };
        }

        return EvaluationResult { Error { Error::Type::unknown, text } };
    }

    /** The helper died, hung or broke the protocol: what it showed goes, the background shows,
        and everything else keeps working without a page. */
    void helperLost()
    {
        if (lost)
            return;

        lost = true;

        {
            // The embedded window may be gone already; letting go of it must not raise X errors
            // in the host.
            auto* x11 = juce::X11Symbols::getInstance();
            auto* display = juce::XWindowSystem::getInstance()->getDisplay();

            if (display != nullptr)
                x11->xSync (display, False);

            const auto previousHandler = x11->xSetErrorHandler (ignoreXErrors);
            retireEmbed();

            if (display != nullptr)
                x11->xSync (display, False);

            x11->xSetErrorHandler (previousHandler);
        }

        stopHelper();

        auto callbacks = std::move (pendingEvaluations);

        for (auto& [id, callback] : callbacks)
            callback (EvaluationResult { EvaluationResult::Error { EvaluationResult::Error::Type::unknown, "The web engine has stopped" } });
    }

    void retireEmbed()
    {
        // Deleting the embedding hands the helper's window back to the root window, unmapped.
        embed.reset();
    }

    void stopHelper()
    {
        if (io.joinable())
        {
            stopping = true;
            signalIo();
            io.join();
        }

        if (socket >= 0)
        {
            ::close (socket);
            socket = -1;
        }

        if (wake >= 0)
        {
            ::close (wake);
            wake = -1;
        }

        // The socket's end tells the helper to end; the reaper sees that it does.
        if (pid > 0)
        {
            HelperReaper::getInstance().adopt (pid);
            pid = -1;
        }
    }

    void signalIo()
    {
        if (wake >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write (wake, &one, sizeof (one));
        }
    }

    //==============================================================================
    // I/O thread: moves bytes between the socket and the message thread.

    void runIo (juce::WeakReference<HelperWebViewBackend> self)
    {
        FrameAssembler input;

        auto post = [self] (auto&& call)
        {
            juce::MessageManager::callAsync ([self, call]
            {
                if (auto* backend = self.get())
                    call (*backend);
            });
        };

        auto giveUp = [&]
        {
            post ([] (HelperWebViewBackend& b) { b.helperLost(); });
        };

        while (! stopping)
        {
            bool haveOutgoing;

            {
                const std::lock_guard<std::mutex> lock (outgoingMutex);
                haveOutgoing = ! outgoing.empty();
            }

            pollfd fds[2] = { { socket, (short) (POLLIN | (haveOutgoing ? POLLOUT : 0)), 0 },
                              { wake, POLLIN, 0 } };

            if (::poll (fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;

                giveUp();
                return;
            }

            if ((fds[1].revents & POLLIN) != 0)
            {
                std::uint64_t count;
                [[maybe_unused]] const auto n = ::read (wake, &count, sizeof (count));
            }

            if (stopping)
                return;

            if ((fds[0].revents & POLLOUT) != 0)
            {
                const std::lock_guard<std::mutex> lock (outgoingMutex);
                const auto n = ::send (socket, outgoing.data(), outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);

                if (n > 0)
                    outgoing.erase (0, (std::size_t) n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    fds[0].revents |= POLLHUP;
            }

            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                char buffer[65536];
                const auto n = ::recv (socket, buffer, sizeof (buffer), MSG_DONTWAIT);

                if (n > 0)
                {
                    input.append (buffer, (std::size_t) n);
                }
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                {
                    giveUp();
                    return;
                }

                FrameType type {};
                std::string body;

                for (;;)
                {
                    const auto result = input.next (type, body);

                    if (result == FrameAssembler::Result::needMoreData)
                        break;

                    if (result == FrameAssembler::Result::protocolError)
                    {
                        giveUp();
                        return;
                    }

                    post ([type, body] (HelperWebViewBackend& b) { b.handleFrame (type, body); });
                }
            }
        }
    }

    //==============================================================================
    WebViewBackendContext context;
    pid_t pid;
    int socket, wake;
    std::thread io;
    std::atomic<bool> stopping { false };

    std::mutex outgoingMutex;
    std::string outgoing;
    bool hung = false, lost = false;

    std::unique_ptr<juce::XEmbedComponent> embed;
    std::map<std::uint64_t, EvaluationCallback> pendingEvaluations;
    std::uint64_t nextEvaluationId = 1;

    JUCE_DECLARE_WEAK_REFERENCEABLE (HelperWebViewBackend)
};

//==============================================================================
std::unique_ptr<WebViewBackend> createDefaultWebViewBackend (WebViewBackendContext context)
{
    const auto helper = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (helperFileName);

    if (juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isEmpty()
        || ! helper.existsAsFile()
        || juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
        return std::make_unique<NullWebViewBackend>();

    if (auto backend = HelperWebViewBackend::start (context, helper))
        return backend;

    return std::make_unique<NullWebViewBackend>();
}

void setHelperGracePeriod (std::chrono::milliseconds period)
{
    HelperReaper::gracePeriodMs = (std::int64_t) period.count();
}

} // namespace tandrel::webview

#else

namespace tandrel::webview
{

std::unique_ptr<WebViewBackend> createDefaultWebViewBackend (WebViewBackendContext)
{
    return std::make_unique<NullWebViewBackend>();
}

void setHelperGracePeriod (std::chrono::milliseconds) {}

} // namespace tandrel::webview

#endif
