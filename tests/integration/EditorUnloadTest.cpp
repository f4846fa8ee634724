// Closing the editors and unloading the plug-in at once leaves nothing of it running in the host:
// no web-view helper, no zombie, no thread. The host is a program of its own
// (EditorUnloadCheck.cpp), since JUCE's hosting unloads a module only when JUCE shuts down.
#include "IntegrationSupport.h"

TEST (EditorUnload, ClosingEditorsAndUnloadingAtOnceLeavesNoProcessNorThread)
{
    const itest::TempFolder capture;
    const auto command = juce::String (TANDREL_EDITOR_UNLOAD_CHECK).quoted ('\'') + " " + itest::bundlePath().quoted ('\'')
                         + " >" + capture.path ("out").quoted ('\'') + " 2>&1";
    const auto status = std::system (command.toRawUTF8());
    const auto output = capture.file ("out").loadFileAsString();

    ASSERT_TRUE (WIFEXITED (status)) << "the host ended by signal " << WTERMSIG (status) << ":\n" << output;
    if (WEXITSTATUS (status) == 77)
        GTEST_SKIP() << output;
    EXPECT_EQ (WEXITSTATUS (status), 0) << output;
}
