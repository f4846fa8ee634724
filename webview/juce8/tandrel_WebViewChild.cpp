// JUCE's web view on Linux runs WebKitGTK in a child process: a small program that loads the
// plug-in's binary and calls the web view's entry point in it, with "--juce-gtkwebkitfork-child"
// among its arguments. When a web view closes, JUCE asks that child to quit and waits for it up
// to 1.5 s; if it is still there, JUCE sends it SIGTERM and waits until it has *exited*. A child
// that dies of the signal is never seen as exited, so the closing thread (the host's message
// thread) spins for good. WebKit can need more than 1.5 s to quit on a loaded machine.
//
// So, in that child only, SIGTERM ends the process with an exit (status 128 + SIGTERM), which
// JUCE's wait sees. Built into the plug-in's binary itself: its static initialisation runs when
// the child loads it, before the web engine starts.
#if defined(__linux__)

 #include <csignal>
 #include <cstdint>
 #include <cstring>
 #include <fcntl.h>
 #include <unistd.h>

namespace
{
constexpr char webViewChildArgument[] = "--juce-gtkwebkitfork-child";

// Whether this process's command line holds the argument, read without allocating.
bool isJuceWebViewChild()
{
    const auto fd = ::open ("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;

    // Arguments are NUL-terminated; one is compared as it streams past.
    constexpr auto length = sizeof (webViewChildArgument); // with its NUL
    char buffer[512];
    size_t matched = 0;
    bool found = false;

    for (ssize_t got; ! found && (got = ::read (fd, buffer, sizeof (buffer))) > 0;)
    {
        for (ssize_t i = 0; i < got && ! found; ++i)
        {
            if (matched != SIZE_MAX && matched < length && buffer[i] == webViewChildArgument[matched])
                found = ++matched == length;
            else
                matched = buffer[i] == '\0' ? 0 : SIZE_MAX; // SIZE_MAX: no match until the next argument
        }
    }

    ::close (fd);
    return found;
}

extern "C" void exitOnTermination (int)
{
    ::_exit (128 + SIGTERM);
}

[[maybe_unused]] const bool terminationExits = []
{
    if (! isJuceWebViewChild())
        return false;

    struct sigaction action;
    std::memset (&action, 0, sizeof (action));
    action.sa_handler = exitOnTermination;
    sigemptyset (&action.sa_mask);
    return ::sigaction (SIGTERM, &action, nullptr) == 0;
}();
} // namespace

#endif
