// The user-shapes file: the shapes the user saved, for all projects and instances.
#include "PluginProcessor.h"
#include "JsonText.h"
#include "SafeJson.h"

#include <mutex>

namespace
{
// The page stores a few kilobytes per shape. A file far larger than any list it writes is not
// read: taking it whole into memory could exhaust the host's.
constexpr juce::int64 maxUserShapesFileBytes = 32 * 1024 * 1024;

// Every instance in the process reads and writes the one user-shapes file: they take turns, so a
// read never sees a write half done and two writes never interleave.
std::mutex& userShapesFileLock()
{
    static std::mutex lock;
    return lock;
}

juce::File tandrelUserShapesFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("tandrel")
        .getChildFile ("shapes.json");
}
} // namespace

juce::var TandrelAudioProcessor::getUserShapes() const
{
    const std::lock_guard lock (userShapesFileLock());
    const auto file = tandrelUserShapesFile();
    juce::MemoryBlock bytes;
    if (file.existsAsFile() && file.getSize() <= maxUserShapesFileBytes && file.loadFileAsData (bytes))
    {
        // Read as UTF-8 (a byte-order mark is skipped); SafeJson refuses malformed sequences.
        auto parsed = SafeJson::parse (juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize()));
        if (parsed.isArray())
            return parsed;
    }
    return juce::Array<juce::var>();
}

void TandrelAudioProcessor::setUserShapes (const juce::var& list)
{
    const std::lock_guard lock (userShapesFileLock());
    const auto file = tandrelUserShapesFile();
    file.getParentDirectory().createDirectory();

    // Never replace a folder that stands where the file should be.
    if (file.isDirectory())
        return;

    // Write the whole text to a temporary file beside the target and move it over the old list
    // only once every byte is on disk, so a failed write leaves the previous list in place.
    const auto text = juce::String (JsonText::write (list)).replace ("\r\n", "\n").replace ("\n", "\r\n");
    const auto* utf8 = text.toRawUTF8();
    const auto numBytes = text.getNumBytesAsUTF8();

    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temp.getFile());
        if (! out.openedOk() || ! out.write (utf8, numBytes))
            return;
        out.flush();
        if (out.getStatus().failed())
            return;
    }

    if (temp.getFile().getSize() != (juce::int64) numBytes)
        return;

    temp.overwriteTargetFileWithTemporary();
}
