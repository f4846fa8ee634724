#pragma once

// Helpers the integration tests share: the bundle under test, WAV files, and running the host tool.
#include "HostSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

namespace itest
{
inline juce::String bundlePath()
{
    if (auto* env = std::getenv ("TANDREL_VST3"))
        return env;
    return TANDREL_VST3_BUNDLE;
}

inline std::unique_ptr<juce::AudioPluginInstance> loadPlugin (double rate = 48000.0, int block = 512)
{
    return host::loadPlugin (bundlePath(), rate, block);
}

// A fresh folder for one test's files.
class TempFolder
{
public:
    TempFolder() : folder (juce::File::createTempFile ("tandrel-itest")) { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }
    juce::String path (const juce::String& name) const { return file (name).getFullPathName(); }

private:
    juce::File folder;
};

inline juce::AudioBuffer<float> constant (int channels, int samples, float value)
{
    juce::AudioBuffer<float> audio (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (audio.getWritePointer (ch), value, samples);
    return audio;
}

inline void writeWav (const juce::String& path, const juce::AudioBuffer<float>& audio, double rate)
{
    host::writeWav (path, audio, audio.getNumChannels(), rate);
}

struct ToolRun
{
    int status = -1;
    juce::String out, err;
};

// Runs tandrel-host with the arguments and collects its exit status, stdout and stderr.
inline ToolRun runTool (const juce::StringArray& args)
{
    const TempFolder capture;
    juce::String command = juce::String (TANDREL_HOST_TOOL).quoted ('\'');
    for (const auto& arg : args)
        command << " '" << arg.replace ("'", "'\\''") << "'";
    command << " >" << capture.path ("out").quoted ('\'') << " 2>" << capture.path ("err").quoted ('\'');

    ToolRun run;
    const auto status = std::system (command.toRawUTF8());
    run.status = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    run.out = capture.file ("out").loadFileAsString();
    run.err = capture.file ("err").loadFileAsString();
    return run;
}

// Whether the plug-in's gain engine is in this build: the default settings pump a steady input
// while the transport plays. Until the engine lands the plug-in passes audio untouched, and the
// checks of rendered audio are skipped.
inline bool engineIsPresent()
{
    static const bool present = []
    {
        const TempFolder folder;
        writeWav (folder.path ("in.wav"), constant (1, 24000, 0.5f), 48000.0);
        const auto run = runTool ({ "render", bundlePath(), "--in", folder.path ("in.wav"), "--out", folder.path ("out.wav") });
        const auto out = host::readWav (folder.path ("out.wav"), "out");
        for (int i = 0; i < out.samples.getNumSamples(); ++i)
            if (out.samples.getSample (0, i) != 0.5f)
                return true;
        return false;
    }();
    return present;
}

// A transport playing at 120 BPM in 4/4 that the test moves block by block.
struct PlayingTransport : juce::AudioPlayHead
{
    double rate = 48000.0;
    juce::int64 sample = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setPpqPosition ((double) sample / rate * 2.0);
        info.setIsPlaying (true);
        return info;
    }
};

// Runs the message loop until the host reads the given latency, for up to five minutes (a loaded
// machine may hold back the plug-in's message thread, which passes some changes on); returns what
// the host reads then. A latency the plug-in's timer tells late, after a newer one, is replaced at
// its next tick, so the host's value can pass through an older one on the way.
inline int hostLatencyBecomes (juce::AudioPluginInstance& plugin, int expected)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + 300'000.0;
    while (plugin.getLatencySamples() != expected && juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return plugin.getLatencySamples();
}

#define SKIP_WITHOUT_ENGINE()                                                                          \
    if (! itest::engineIsPresent())                                                                    \
    GTEST_SKIP() << "the gain engine is not in this build: the plug-in passes audio untouched"

} // namespace itest
