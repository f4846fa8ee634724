// Closing the editors and unloading the plug-in at once leaves nothing of it running in the host:
// no web-view helper, no zombie, no thread. The host is a program of its own
// (EditorUnloadCheck.cpp), since JUCE's hosting unloads a module only when JUCE shuts down.
#include "IntegrationSupport.h"

namespace
{
// Runs the check program on the bundle with the given options; skips when it cannot run here.
void runUnloadCheck (const juce::String& options)
{
    const itest::TempFolder capture;
    const auto command = juce::String (TANDREL_EDITOR_UNLOAD_CHECK).quoted ('\'') + " " + options + " "
                         + itest::bundlePath().quoted ('\'') + " >" + capture.path ("out").quoted ('\'') + " 2>&1";
    const auto status = std::system (command.toRawUTF8());
    const auto output = capture.file ("out").loadFileAsString();

    ASSERT_TRUE (WIFEXITED (status)) << "the host ended by signal " << WTERMSIG (status) << ":\n" << output;
    if (WEXITSTATUS (status) == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ (WEXITSTATUS (status), 0) << output;
}
} // namespace

TEST (EditorUnload, ClosingEditorsAndUnloadingAtOnceLeavesNoProcessNorThread)
{
    runUnloadCheck ({});
}

// JUCE's own web view (JUCE 8) kills a child that is slow to quit and waits for it to exit: a
// child that died of the signal instead would leave the closing thread spinning for good.
TEST (EditorUnload, ClosingAnEditorWhoseWebChildIsSlowToQuitReturns)
{
    runUnloadCheck ("--slow-web-child");
}
