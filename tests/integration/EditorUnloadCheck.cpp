// A host that closes the plug-in's editors and unloads the plug-in at once, then looks at what is
// left in its process: run by EditorUnloadTest.cpp, since only the end of JUCE's hosting (when
// JUCE shuts down) unloads a module.
//
// Loads the bundle twice with JUCE's VST3 hosting, plays audio, opens and closes an editor a few
// times in a row, opens both instances' editors, stops one web-view helper (so that it cannot end
// by itself), closes the editors, releases the instances and shuts JUCE down, which unloads the
// module. Then no helper may be left (running or a zombie), nor any thread that was not there at
// the start; the plug-in ends its helpers when its last instance goes, so nothing is waited for.
//
// With --slow-web-child, for a bundle whose editor uses JUCE's own web view (JUCE 8): opens the
// editor, stops JUCE's web-view child so that it cannot quit when asked, and closes the editor.
// JUCE then waits, sends the child SIGTERM and waits for it to exit; the child is let go on then.
// Closing must return, with the child reaped.
//
// Prints what it did and found; exit status 0 when all is well, 1 when not, 77 when it cannot run
// here (no X display, or the bundle's editor runs another kind of web view).
//
//   tandrel_editor_unload_check [--slow-web-child] <bundle>
#include "EditorSupport.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace
{
struct Process
{
    pid_t pid;
    char state;
    juce::String name;
};

// This process's children, zombies included.
std::vector<Process> children()
{
    std::vector<Process> found;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", {});
        if (fields.size() > 2 && fields[2].getIntValue() == (int) ::getpid())
            found.push_back ({ (pid_t) entry.getFile().getFileName().getIntValue(), (char) fields[1][0],
                               stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false) });
    }
    return found;
}

// The web-view helpers among them (the kernel keeps 15 characters of a program's name).
std::vector<Process> helpers()
{
    std::vector<Process> found;
    for (const auto& child : children())
        if (child.name == juce::String ("tandrel-webview-helper").substring (0, 15))
            found.push_back (child);
    return found;
}

std::vector<pid_t> runningHelpers()
{
    std::vector<pid_t> running;
    for (const auto& helper : helpers())
        if (helper.state != 'Z')
            running.push_back (helper.pid);
    return running;
}

// The children running JUCE's web view (JUCE 8), told apart by an argument JUCE gives them.
std::vector<pid_t> juceWebViewChildren()
{
    std::vector<pid_t> found;
    for (const auto& child : children())
    {
        juce::MemoryBlock cmdline;
        juce::File ("/proc/" + juce::String (child.pid) + "/cmdline").loadFileAsData (cmdline);
        auto* text = static_cast<char*> (cmdline.getData());
        std::replace (text, text + cmdline.getSize(), '\0', ' '); // arguments end with a NUL each
        if (child.state != 'Z' && cmdline.toString().contains ("--juce-gtkwebkitfork-child"))
            found.push_back (child.pid);
    }
    return found;
}

juce::String procFile (pid_t pid, const char* name)
{
    return juce::File ("/proc/" + juce::String (pid) + "/" + name).loadFileAsString();
}

// Whether a signal sent to the process waits to be delivered.
bool isPending (pid_t pid, int signal)
{
    for (const auto& line : juce::StringArray::fromLines (procFile (pid, "status")))
        if (line.startsWith ("ShdPnd:"))
            return (line.fromFirstOccurrenceOf (":", false, false).trim().getHexValue64() >> (signal - 1)) & 1;
    return false;
}

// Polls a condition from a thread that is not the message thread.
bool waitUntil (const std::function<bool()>& condition, double seconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}

juce::String describe (const std::vector<Process>& processes)
{
    juce::String text;
    for (const auto& p : processes)
        text << " " << (int) p.pid << " (" << p.name << ", " << p.state << ")";
    return text;
}

std::set<int> threadIds()
{
    std::set<int> ids;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*", juce::File::findDirectories))
        ids.insert (entry.getFile().getFileName().getIntValue());
    return ids;
}

juce::String threadName (int tid)
{
    return juce::File ("/proc/self/task/" + juce::String (tid) + "/comm").loadFileAsString().trim();
}

bool isMapped (const juce::File& binary)
{
    return juce::File ("/proc/self/maps").loadFileAsString().contains (binary.getFullPathName());
}

constexpr int cannotRun = 77;

// Limits for what a loaded two-core machine may take; a wait that runs out fails the check.
constexpr double startLimitSeconds = 300.0;

int closeWhileTheWebChildIsSlowToQuit (const juce::File& bundle, const juce::File& binary)
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (! host::hasXDisplay())
    {
        std::printf ("needs an X display\n");
        return cannotRun;
    }
    if (binary.getSiblingFile ("tandrel-webview-helper").existsAsFile())
    {
        std::printf ("the bundle's editor runs the project's web-view helper, not JUCE's web view\n");
        return cannotRun;
    }

    host::ignoreXErrors();
    auto plugin = host::loadPlugin (bundle.getFullPathName(), 48000.0, 512);
    auto window = std::make_unique<host::EditorWindow> (*plugin);

    // Once it has the web engine, the child has loaded the plug-in's binary and set itself up.
    pid_t child = 0;
    const auto childHasTheEngine = [&child]
    {
        for (auto pid : juceWebViewChildren())
            if (procFile (pid, "maps").contains ("libwebkit2gtk"))
                return (child = pid) != 0;
        return false;
    };
    if (! host::runMessageLoopUntil (childHasTheEngine, startLimitSeconds))
    {
        std::printf ("FAILED: no web-view child with the web engine loaded within %.0f s (children:%s)\n",
                     startLimitSeconds, describe (children()).toRawUTF8());
        return 1;
    }
    std::printf ("the editor's web-view child runs the web engine\n");

    ::kill (child, SIGSTOP);
    if (! waitUntil ([child] { return procFile (child, "stat").fromLastOccurrenceOf (")", false, false).trim().startsWith ("T"); },
                     startLimitSeconds))
    {
        std::printf ("FAILED: the web-view child did not stop\n");
        return 1;
    }
    std::printf ("stopped the web-view child\n");

    // Closing runs on this thread; the child is let go once JUCE has sent it SIGTERM, and a close
    // that then does not return is reported from here.
    std::atomic<bool> closed { false };
    std::thread releaser ([child, &closed]
    {
        if (! waitUntil ([child] { return isPending (child, SIGTERM); }, startLimitSeconds))
        {
            std::printf ("FAILED: closing the editor sent its stopped web-view child no SIGTERM within %.0f s\n", startLimitSeconds);
            std::fflush (stdout);
            std::_Exit (1);
        }
        ::kill (child, SIGCONT);
        if (! waitUntil ([&closed] { return closed.load(); }, startLimitSeconds))
        {
            std::printf ("FAILED: closing the editor did not return within %.0f s after its web-view child was told "
                         "to end and let go (state now: %s)\n",
                         startLimitSeconds, procFile (child, "stat").toRawUTF8());
            std::fflush (stdout);
            std::_Exit (1);
        }
    });

    window.reset();
    closed = true;
    releaser.join();
    std::printf ("closing the editor returned once JUCE had told the web-view child to end\n");

    const auto all = children();
    if (std::any_of (all.begin(), all.end(), [child] (const Process& p) { return p.pid == child; }))
    {
        std::printf ("FAILED: the web-view child is left:%s\n", describe (all).toRawUTF8());
        return 1;
    }
    std::printf ("the web-view child has been reaped\n");

    plugin.reset();
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const bool slowWebChild = argc == 3 && juce::String (argv[1]) == "--slow-web-child";
    if (argc != 2 && ! slowWebChild)
    {
        std::fprintf (stderr, "usage: tandrel_editor_unload_check [--slow-web-child] <bundle>\n");
        return 2;
    }

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[argc - 1]));
    const auto binary = bundle.getChildFile ("Contents/x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");

    if (slowWebChild)
    {
        try
        {
            return closeWhileTheWebChildIsSlowToQuit (bundle, binary);
        }
        catch (const std::exception& e)
        {
            std::printf ("FAILED: %s\n", e.what());
            return 1;
        }
    }

    const auto threadsAtStart = threadIds();

    try
    {
        const juce::ScopedJuceInitialiser_GUI juce;

        if (! host::hasXDisplay())
        {
            std::printf ("needs an X display\n");
            return cannotRun;
        }
        if (! binary.getSiblingFile ("tandrel-webview-helper").existsAsFile())
        {
            // With JUCE 8 the editor uses JUCE's own web view, which ends its helper on closing.
            std::printf ("the bundle has no web-view helper of the project's\n");
            return cannotRun;
        }

        host::ignoreXErrors();

        auto first = host::loadPlugin (bundle.getFullPathName(), 48000.0, 512);
        auto second = host::loadPlugin (bundle.getFullPathName(), 48000.0, 512);

        {
            host::PlayingAudio audio (*first, 48000.0, 512);

            for (int i = 0; i < 3; ++i)
                host::EditorWindow closedAtOnce (*first);
            std::printf ("opened and closed an editor 3 times in a row\n");

            host::EditorWindow firstWindow (*first), secondWindow (*second);
            if (! host::runMessageLoopUntil ([] { return runningHelpers().size() == 2; }, 60.0))
            {
                std::printf ("FAILED: the two open editors' helpers were not the only ones running (%d running)\n",
                             (int) runningHelpers().size());
                return 1;
            }
            std::printf ("opened both instances' editors; their two helpers run, the others have gone\n");

            const auto stopped = runningHelpers()[0];
            ::kill (stopped, SIGSTOP);
            const auto isStopped = [stopped]
            {
                const auto left = helpers();
                return std::any_of (left.begin(), left.end(), [stopped] (const Process& p) { return p.pid == stopped && p.state == 'T'; });
            };
            if (! host::runMessageLoopUntil (isStopped, 60.0))
            {
                std::printf ("FAILED: the helper did not stop\n");
                return 1;
            }
            std::printf ("stopped one helper\n");
        }

        // The plug-in's JUCE shuts down with its last instance, before its module may go: by then
        // the stopped helper must be killed and reaped, with no waiting by the host.
        first.reset();
        second.reset();
        std::printf ("closed the editors and released the instances\n");

        if (const auto left = helpers(); ! left.empty())
        {
            std::printf ("FAILED: helpers are left after the last instance's release:%s\n", describe (left).toRawUTF8());
            return 1;
        }
    }
    catch (const std::exception& e)
    {
        std::printf ("FAILED: %s\n", e.what());
        return 1;
    }

    // JUCE has shut down here too; its hosting has let go of the module.
    std::printf ("module %s\n", isMapped (binary) ? "still mapped (the loader keeps it)" : "unloaded");

    bool ok = true;

    if (const auto left = helpers(); ! left.empty())
    {
        ok = false;
        std::printf ("FAILED: helpers are left:%s\n", describe (left).toRawUTF8());
    }

    juce::String extraThreads;
    for (auto tid : threadIds())
        if (threadsAtStart.count (tid) == 0)
            extraThreads << " " << tid << " (" << threadName (tid) << ")";

    if (extraThreads.isNotEmpty())
    {
        ok = false;
        std::printf ("FAILED: threads are left:%s\n", extraThreads.toRawUTF8());
    }

    if (ok)
        std::printf ("no helper, zombie or thread is left\n");

    return ok ? 0 : 1;
}
