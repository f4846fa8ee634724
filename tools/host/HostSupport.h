#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <stdexcept>

// Pieces the host tool's commands share: errors, command-line options, loading a bundle, WAV files,
// the simulated transport and demo input, and state files.
namespace host
{
// Bad input from the user (a missing file, a malformed option, a bundle that is no plug-in): the
// tool prints the message as one line on stderr and exits with status 2.
struct BadInput : std::runtime_error
{
    explicit BadInput (const juce::String& message) : std::runtime_error (message.toStdString()) {}
};

constexpr int exitBadInput = 2;
// The editor's page did not load within its limit, or the editor runs no web engine; the picture
// is written all the same.
constexpr int exitPageNotLoaded = 3;

// A command's arguments: positional words, options that take a value (some may repeat) and flags.
class Options
{
public:
    struct Syntax
    {
        juce::StringArray valueOptions;    // "--out", ...
        juce::StringArray repeatedOptions; // options that may be given more than once, e.g. "--set"
        juce::StringArray flags;           // "--stopped", ...
    };

    Options (const juce::StringArray& args, const Syntax& syntax);

    const juce::StringArray& positional() const noexcept { return words; }
    bool has (const juce::String& name) const { return values.count (name) > 0 || setFlags.contains (name); }
    juce::String get (const juce::String& name, const juce::String& fallback = {}) const;
    juce::StringArray getAll (const juce::String& name) const;

private:
    juce::StringArray words, setFlags;
    std::map<juce::String, juce::StringArray> values;
};

// Strict number parsing: the whole text must be a finite number; otherwise BadInput naming `what`.
double parseNumber (const juce::String& text, const juce::String& what);
int parseInteger (const juce::String& text, const juce::String& what, int minValue, int maxValue);

// Loads the first plug-in in a VST3 bundle, or throws BadInput.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::String& bundlePath, double sampleRate, int blockSize);

// The plug-in's hosted parameter that an option names: its VST3 parameter ID, the ID string a
// JUCE plug-in gave it (JUCE's client hashes that string into the VST3 ID) or its name.
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance&, const juce::String& key);

// Normalised value for a text: a choice's text or index, or a number in the parameter's own
// range; BadInput when the text fits neither.
float normalisedValueFor (juce::AudioProcessorParameter&, const juce::String& text);

// The latency the plug-in reports, once the host has heard of it. A JUCE plug-in's VST3 client
// runs a message thread of its own inside the plug-in, so a latency change reaches the host
// asynchronously, through this thread's message loop, and a plug-in may itself pass a change its
// audio thread made on from a timer: the loop runs until the value has stayed the same for 100 ms.
int settledLatency (juce::AudioPluginInstance&);

// Index of a program given as its number or its name (any case); BadInput when there is none.
int findProgram (juce::AudioPluginInstance&, const juce::String& key);

struct Audio
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
};

// Throws BadInput unless a file can be created or replaced at the path.
void checkWritable (const juce::String& path, const juce::String& what);

Audio readWav (const juce::String& path, const juce::String& what);
void writeWav (const juce::String& path, const juce::AudioBuffer<float>& samples, int numChannels, double sampleRate);

// A bar's length: the time signature's numerator over its denominator.
struct Meter
{
    int numerator = 4, denominator = 4;
    double quartersPerBar() const { return numerator * 4.0 / denominator; }
};

// A host's transport as a play head: tempo, time signature, and a song position in quarter notes
// that advances with every block while playing and stands still while stopped. The thread that
// runs the blocks moves it.
class SimulatedTransport : public juce::AudioPlayHead
{
public:
    SimulatedTransport (double bpmIn, Meter sigIn, double startPpqIn, bool playingIn, double rateIn)
        : bpm (bpmIn), sig (sigIn), startPpq (startPpqIn), playing (playingIn), rate (rateIn) {}

    void moveTo (juce::int64 sampleIn) { sample = sampleIn; }

    juce::Optional<PositionInfo> getPosition() const override;

private:
    double bpm;
    Meter sig;
    double startPpq;
    bool playing;
    double rate;
    juce::int64 sample = 0;
};

// Four bars of a sustained A minor chord over a quiet noise bed, in stereo, so the effect can be
// heard at once.
juce::AudioBuffer<float> makeDemoInput (double rate, double bpm, Meter sig);

// State files hold the plug-in component's own state, the bytes a VST3 host keeps in a project.
void loadStateFile (juce::AudioPluginInstance&, const juce::String& path);
void saveStateFile (juce::AudioPluginInstance&, const juce::String& path);
juce::MemoryBlock componentState (juce::AudioPluginInstance&);
void setComponentState (juce::AudioPluginInstance&, const juce::MemoryBlock& state);

// "mono", "stereo", "off" or the channel count, for messages and reports.
juce::String describe (const juce::AudioChannelSet&);
} // namespace host
