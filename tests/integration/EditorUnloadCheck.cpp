// A host that closes the plug-in's editors and unloads the plug-in at once, then looks at what is
// left in its process: run by EditorUnloadTest.cpp, since only the end of JUCE's hosting (when
// JUCE shuts down) unloads a module.
//
// Loads the bundle twice with JUCE's VST3 hosting, plays audio, opens and closes an editor a few
// times in a row, opens both instances' editors, stops one web-view helper (so that it cannot end
// by itself), closes the editors, releases the instances and shuts JUCE down, which unloads the
// module. Then no helper may be left (running or a zombie), nor any thread that was not there at
// the start; the plug-in ends its helpers when its last instance goes, so nothing is waited for. Prints what it did and found; exit status 0
// when all is well, 1 when not, 77 when it cannot run here (no X display, no helper in the bundle).
//
//   tandrel_editor_unload_check <bundle>
#include "EditorSupport.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <signal.h>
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
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: tandrel_editor_unload_check <bundle>\n");
        return 2;
    }

    const juce::File bundle (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    const auto binary = bundle.getChildFile ("Contents/x86_64-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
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
