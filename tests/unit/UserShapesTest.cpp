/*
 * Tests how the processor reads and writes the user's shape list as shapes.json under
 * .config/tandrel, with HOME pointed at a fresh temporary folder for each test. Reads give an
 * empty array for a missing file, unusable content or a directory at the file's path, and a read
 * never creates or removes anything. Writes create the folder and use CRLF line ends, no
 * byte-order mark and rounded doubles. Writes that fail because of permissions, a blocking file or
 * folder, or a file-size limit return normally and leave the earlier file as it was.
 */
#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
// Points the user's application-data folder at a fresh temporary folder for one test.
class UserShapesFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name, so the next line makes it a folder.
        root = juce::File::createTempFile ("tandrel-config");
        root.createDirectory();
        if (auto* home = std::getenv ("HOME"))
            oldHome = home;
        // The processor member is built before SetUp runs, so these tests rely on it reading HOME
        // at each call rather than once at construction.
        setenv ("HOME", root.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        // Restores write permission in case a test left the folder read-only, which would make the
        // recursive delete fail.
        chmod (folder().getFullPathName().toRawUTF8(), 0755);
        root.deleteRecursively();
        setenv ("HOME", oldHome.toRawUTF8(), 1);
    }

    juce::File folder() const { return root.getChildFile (".config/tandrel"); }
    juce::File file() const { return folder().getChildFile ("shapes.json"); }

    void writeRaw (const char* text) const
    {
        folder().createDirectory();
        file().replaceWithText (text);
    }

    juce::File root;
    juce::String oldHome;
    TandrelAudioProcessor processor;
};
} // namespace

TEST_F (UserShapesFile, NoFileReadsEmptyAndCreatesNothing)
{
    const auto list = processor.getUserShapes();
    EXPECT_TRUE (list.isArray());
    EXPECT_EQ (list.size(), 0);
    EXPECT_FALSE (folder().exists());
}

TEST_F (UserShapesFile, UnusableContentReadsEmpty)
{
    // Covers an object, a bare number, an empty file, a truncated array and bytes that are not
    // UTF-8.
    for (const auto* text : { "{\"a\": 1}", "42", "", "[[1, 2", "\xff\xfe garbage" })
    {
        writeRaw (text);
        const auto list = processor.getUserShapes();
        EXPECT_TRUE (list.isArray()) << text;
        EXPECT_EQ (list.size(), 0) << text;
        EXPECT_TRUE (file().existsAsFile()) << "reading never removes the file";
    }

    file().deleteFile();
    // A directory where the file should be must also read as empty.
    file().createDirectory();
    EXPECT_EQ (processor.getUserShapes().size(), 0);
}

TEST_F (UserShapesFile, ArraysComeBackUnchanged)
{
    writeRaw ("[1, \"x\"]");
    EXPECT_EQ (juce::JSON::toString (processor.getUserShapes(), true), "[1, \"x\"]");
}

TEST_F (UserShapesFile, WritesCreateTheFolderWithCrLfAndNoBom)
{
    processor.setUserShapes (juce::Array<juce::var>());
    ASSERT_TRUE (file().existsAsFile());
    EXPECT_EQ (processor.getUserShapes().size(), 0);

    // The long fraction checks number formatting: 0.1234567890123456789 is expected on disk as
    // 0.123456789012346, rounded to fifteen decimal places.
    const auto list = juce::JSON::parse (R"([{"nodes": [[0, 0.1234567890123456789], [1, 1]], "interp": "step"}])");
    processor.setUserShapes (list);

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file().loadFileAsData (bytes));
    const auto text = bytes.toString();
    // 0xEF is the first byte of a UTF-8 byte-order mark.
    EXPECT_NE ((unsigned char) bytes[0], 0xef);
    EXPECT_TRUE (text.contains ("\r\n"));
    // Once every CRLF pair is removed, any remaining LF would be a bare Unix line end.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    EXPECT_TRUE (text.contains ("0.123456789012346"));
    EXPECT_FALSE (text.contains ("0.1234567890123456"));
    EXPECT_EQ (juce::JSON::toString (processor.getUserShapes()), juce::JSON::toString (juce::JSON::parse (text)));
}

TEST_F (UserShapesFile, NonArrayIsWrittenButReadsEmpty)
{
    processor.setUserShapes (juce::var ("hello"));
    EXPECT_TRUE (file().existsAsFile());
    EXPECT_EQ (processor.getUserShapes().size(), 0);
}

TEST_F (UserShapesFile, FailedWritesKeepTheOldList)
{
    processor.setUserShapes (juce::JSON::parse ("[1, 2, 3]"));

    // A folder that cannot be written to: the call returns, the old list stays whole.
    if (geteuid() != 0)
    {
        // With mode 0555 the folder can be listed but not written, so the new file can't be
        // created there. Root ignores this mode, which is why the block is skipped for root.
        chmod (folder().getFullPathName().toRawUTF8(), 0555);
        processor.setUserShapes (juce::JSON::parse ("[4]"));
        chmod (folder().getFullPathName().toRawUTF8(), 0755);
        // Three is the size of the [1, 2, 3] list that was written before the folder became
        // read-only.
        EXPECT_EQ (processor.getUserShapes().size(), 3);
    }

    // A folder standing where the file should be is left alone.
    file().deleteFile();
    file().getChildFile ("keep").create();
    processor.setUserShapes (juce::JSON::parse ("[4]"));
    EXPECT_TRUE (file().isDirectory());
    EXPECT_TRUE (file().getChildFile ("keep").existsAsFile());
    EXPECT_EQ (processor.getUserShapes().size(), 0);
}

TEST_F (UserShapesFile, UnwritableParentIsAbsorbed)
{
    // "tandrel" exists as a plain file, so the folder can't be created.
    folder().getParentDirectory().createDirectory();
    folder().replaceWithText ("not a folder");
    processor.setUserShapes (juce::JSON::parse ("[1]"));
    EXPECT_TRUE (folder().existsAsFile());
    EXPECT_EQ (processor.getUserShapes().size(), 0);
}

TEST_F (UserShapesFile, AWriteThatRunsOutOfSpaceKeepsTheOldFile)
{
    processor.setUserShapes (juce::JSON::parse ("[1, 2, 3]"));
    const auto before = file().loadFileAsString();

    // Limit the size any file may grow to, as a full disk would.
    struct rlimit old {};
    getrlimit (RLIMIT_FSIZE, &old);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring the
    // signal makes the write fail with an error instead.
    const auto oldHandler = signal (SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // A 16-byte cap is far too small for a thousand numbers, so the write of big must fail partway
    // through.
    small.rlim_cur = 16;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

    juce::Array<juce::var> big;
    for (int i = 0; i < 1000; ++i)
        big.add (i);
    processor.setUserShapes (big);

    // The limit and the handler are restored before the checks, so later file output isn't capped.
    setrlimit (RLIMIT_FSIZE, &old);
    signal (SIGXFSZ, oldHandler);

    EXPECT_EQ (file().loadFileAsString(), before);
    EXPECT_EQ (processor.getUserShapes().size(), 3);
}
