/*
 * Turns command-line words into options and strictly checked numbers, loads the first VST3 type in
 * a bundle, and maps user text onto parameters, programs and normalised values, throwing BadInput
 * with a one-line message for anything it cannot use. Paths are resolved against the current
 * working directory, and WAV output goes through a temporary file so that the target is only
 * replaced once the whole file is written. SimulatedTransport derives every position field from
 * one sample count that the audio thread sets with moveTo. State files carry only the component
 * state from inside JUCE's VST3 wrapper XML: componentState unwraps it, setComponentState wraps
 * it, and loadStateFile uses both to detect a state the plug-in ignored.
 */
#include "HostSupport.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace host
{
//==============================================================================
Options::Options (const juce::StringArray& args, const Syntax& syntax)
{
    // Arguments are scanned left to right, and a value option consumes the following word, so the
    // index also advances inside the body; "--out x.wav in.wav" gives values["--out"] = {"x.wav"}
    // and words = {"in.wav"}.
    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (! arg.startsWith ("--"))
        {
            words.add (arg);
            continue;
        }

        // Flags are checked before value options, so a name in both lists acts as a flag; a
        // repeated flag is stored once.
        if (syntax.flags.contains (arg))
        {
            setFlags.addIfNotAlreadyThere (arg);
            continue;
        }

        // Repeated options accept any number of occurrences; a plain value option given twice is
        // an error, so a later value never silently wins.
        const bool repeats = syntax.repeatedOptions.contains (arg);
        if (! repeats && ! syntax.valueOptions.contains (arg))
            throw BadInput ("unknown option " + arg);

        // The value is the next word even when it starts with "--", so "--out --stopped" stores
        // "--stopped" as the value.
        if (i + 1 >= args.size())
            throw BadInput (arg + " needs a value");

        if (! repeats && values.count (arg) > 0)
            throw BadInput (arg + " is given twice");

        // operator[] creates the entry on first use, so every stored entry holds at least one
        // value, which get relies on when it reads index 0.
        values[arg].add (args[++i]);
    }
}

juce::String Options::get (const juce::String& name, const juce::String& fallback) const
{
    const auto found = values.find (name);
    return found == values.end() ? fallback : found->second[0];
}

juce::StringArray Options::getAll (const juce::String& name) const
{
    const auto found = values.find (name);
    return found == values.end() ? juce::StringArray() : found->second;
}

//==============================================================================
double parseNumber (const juce::String& text, const juce::String& what)
{
    // Surrounding spaces are ignored; a blank text is rejected rather than read as zero.
    const auto trimmed = text.trim().toStdString();
    char* end = nullptr;
    // errno is cleared so that an ERANGE seen below comes from this strtod call.
    errno = 0;
    const double value = trimmed.empty() ? 0.0 : std::strtod (trimmed.c_str(), &end);

    // end must reach the last character, so "12abc" fails; ERANGE rejects overflow such as
    // "1e999", and isfinite rejects "inf" and "nan", which strtod accepts.
    if (trimmed.empty() || end != trimmed.c_str() + trimmed.size() || errno == ERANGE || ! std::isfinite (value))
        throw BadInput (what + ": '" + text + "' is not a number");

    return value;
}

int parseInteger (const juce::String& text, const juce::String& what, int minValue, int maxValue)
{
    const auto value = parseNumber (text, what);
    // Whole-valued decimals pass ("3.0" and "3e0" give 3, "3.5" fails), and the range is checked
    // on the double before the cast, so the cast cannot overflow.
    if (value != std::floor (value) || value < minValue || value > maxValue)
        throw BadInput (what + ": '" + text + "' is not a whole number from " + juce::String (minValue) + " to "
                        + juce::String (maxValue));
    return (int) value;
}

//==============================================================================
std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::String& bundlePath, double sampleRate, int blockSize)
{
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (bundlePath);
    if (! bundle.exists())
        throw BadInput ("no such bundle: " + bundlePath);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    // Types are only searched for when the path looks like a VST3; in either case an empty list
    // means the bundle is rejected.
    if (format.fileMightContainThisPluginType (bundle.getFullPathName()))
        format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
        throw BadInput ("not a VST3 plug-in: " + bundlePath);

    juce::String error;
    // Only the first description found is instantiated, even when the bundle holds several.
    auto instance = format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
    if (instance == nullptr)
        throw BadInput ("cannot load " + bundlePath + (error.isEmpty() ? juce::String() : ": " + error));

    return instance;
}

//==============================================================================
juce::AudioProcessorParameter* findParameter (juce::AudioPluginInstance& plugin, const juce::String& key)
{
    // Three spellings of an ID match: the key itself, its JUCE hashCode as an unsigned decimal,
    // and that hash with the top bit cleared; a hash of 0x80000005 matches "2147483653" or "5".
    const auto juceHashed = juce::String ((juce::uint32) key.hashCode());
    const auto juceHashedStudioOne = juce::String ((juce::uint32) key.hashCode() & 0x7fffffffu);

    for (auto* parameter : plugin.getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
        {
            const auto id = hosted->getParameterID();
            if (id == key || id == juceHashed || id == juceHashedStudioOne)
                return parameter;
        }

    // Names are compared only after no ID matched, so an ID beats a parameter whose name happens
    // to equal it.
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName (256).equalsIgnoreCase (key))
            return parameter;

    return nullptr;
}

float normalisedValueFor (juce::AudioProcessorParameter& parameter, const juce::String& text)
{
    const auto name = parameter.getName (64);
    const auto steps = parameter.getNumSteps();

    // Only discrete parameters with 2 to 4096 steps are treated as choices; continuous ones and
    // larger step counts take the numeric path below.
    if (parameter.isDiscrete() && steps > 1 && steps <= 4096)
    {
        // A choice: its text, or its index.
        for (int i = 0; i < steps; ++i)
        {
            // Step i maps to i / (steps - 1); with 3 steps the values are 0, 0.5 and 1.
            const auto value = (float) i / (float) (steps - 1);
            if (parameter.getText (value, 256).equalsIgnoreCase (text.trim()))
                return value;
        }

        // Choice texts are tried first, so a choice whose text is "2" wins over index 2; a
        // digits-only text is otherwise an index, e.g. "1" of 3 steps gives 0.5, and an index out
        // of range throws.
        if (text.trim().containsOnly ("0123456789"))
            return (float) parseInteger (text, name, 0, steps - 1) / (float) (steps - 1);

        juce::StringArray choices;
        for (int i = 0; i < steps; ++i)
            choices.add (parameter.getText ((float) i / (float) (steps - 1), 256));
        throw BadInput (name + ": '" + text + "' is none of " + choices.joinIntoString (", "));
    }

    // A number in the parameter's own range, which its texts at both ends give.
    const auto value = parseNumber (text, name);
    // The range ends come from the texts at 0 and 1; getDoubleValue reads the leading number, so
    // "-24 dB" gives -24 and a text without a number gives 0.
    const auto low = parameter.getText (0.0f, 64).getDoubleValue();
    const auto high = parameter.getText (1.0f, 64).getDoubleValue();
    // The allowance scales with the range: -24 to 24 allows 4.8e-5 outside either end, and narrow
    // ranges allow at least 1e-6.
    const auto tolerance = 1.0e-6 * juce::jmax (1.0, std::abs (high - low));
    // The check runs only when low < high; a reversed or flat range, such as both ends reading 0,
    // leaves the value to getValueForText alone.
    if (low < high && (value < low - tolerance || value > high + tolerance))
        throw BadInput (name + ": " + text + " is outside " + juce::String (low) + " to " + juce::String (high));

    // The parameter's own text conversion gives the result, clamped to 0..1.
    return juce::jlimit (0.0f, 1.0f, parameter.getValueForText (text.trim()));
}

int settledLatency (juce::AudioPluginInstance& plugin)
{
    auto latency = plugin.getLatencySamples();
    // Polls in 5 ms dispatch slices and stops after 20 unchanged polls in a row (about 100 ms) or
    // after 400 polls in all, returning the last value seen.
    for (int quietRounds = 0, rounds = 0; quietRounds < 20 && rounds < 400; ++rounds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        const auto now = plugin.getLatencySamples();
        // Any change resets the quiet count, so the value must hold steady for 20 consecutive
        // polls.
        quietRounds = now == latency ? quietRounds + 1 : 0;
        latency = now;
    }
    return latency;
}

int findProgram (juce::AudioPluginInstance& plugin, const juce::String& key)
{
    const auto count = plugin.getNumPrograms();
    const auto trimmed = key.trim();

    // Names are matched first, so a program named "3" is found by name even when another program
    // sits at index 3.
    for (int i = 0; i < count; ++i)
        if (plugin.getProgramName (i).equalsIgnoreCase (trimmed))
            return i;

    // A number names the program at that index; any other number, negative ones included, names
    // none, like an unknown name.
    if (trimmed.isNotEmpty() && trimmed.length() <= 9 && trimmed.containsOnly ("0123456789")
        && trimmed.getIntValue() < count)
        return trimmed.getIntValue();

    juce::StringArray names;
    for (int i = 0; i < count; ++i)
        names.add ("\"" + plugin.getProgramName (i) + "\"");
    throw BadInput ("--program: no program '" + key + "'"
                    + (names.isEmpty() ? juce::String ("; the plug-in has none")
                                       : "; programs: 0 to " + juce::String (count - 1) + " or " + names.joinIntoString (", ")));
}

//==============================================================================
Audio readWav (const juce::String& path, const juce::String& what)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    if (! file.existsAsFile())
        throw BadInput (what + ": no such file: " + path);

    auto stream = file.createInputStream();
    if (stream == nullptr)
        throw BadInput (what + ": cannot read " + path);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        throw BadInput (what + ": not a WAV file: " + path);

    if (reader->numChannels < 1 || reader->sampleRate <= 0.0)
        throw BadInput (what + ": no audio in " + path);

    // The length is capped at half of INT_MAX samples, so the int casts below cannot overflow.
    if (reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max() / 2)
        throw BadInput (what + ": too long: " + path);

    Audio audio;
    audio.sampleRate = reader->sampleRate;
    audio.samples.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    if (! reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true))
        throw BadInput (what + ": cannot read the audio in " + path);

    return audio;
}

void checkWritable (const juce::String& path, const juce::String& what)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    // Nothing is created here: an empty path, a directory, a missing or unwritable parent folder,
    // or an existing read-only file is refused.
    if (path.isEmpty() || file.isDirectory() || ! file.getParentDirectory().isDirectory()
        || ! file.getParentDirectory().hasWriteAccess() || (file.exists() && ! file.hasWriteAccess()))
        throw BadInput (what + ": cannot write " + path);
}

void writeWav (const juce::String& path, const juce::AudioBuffer<float>& samples, int numChannels, double sampleRate)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    // The path is checked before anything is opened, so a bad path fails before a temporary file
    // exists.
    checkWritable (path, "--out");

    // The WAV goes to a temporary file, and the inner block ends, destroying writer and stream,
    // before that file is moved over the target, so a failure on the way leaves the target as it
    // was.
    juce::TemporaryFile temp (file);
    {
        auto stream = std::make_unique<juce::FileOutputStream> (temp.getFile());
        if (! stream->openedOk())
            throw BadInput ("--out: cannot write " + path);

        // 32-bit float samples; the writer takes the stream when it is made.
        juce::WavAudioFormat wav;
       #if JUCE_MAJOR_VERSION >= 8
        std::unique_ptr<juce::OutputStream> out = std::move (stream);
        const auto writer = wav.createWriterFor (out, juce::AudioFormatWriterOptions{}
                                                          .withSampleRate (sampleRate)
                                                          .withNumChannels (numChannels)
                                                          .withBitsPerSample (32));
       #else
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels, 32, {}, 0));
        // The older API owns the stream only when it returns a writer, so the stream is released
        // only in that case.
        if (writer != nullptr)
            stream.release();
       #endif
        if (writer == nullptr)
            throw BadInput ("--out: cannot write a WAV file of " + juce::String (numChannels) + " channels at "
                            + juce::String (sampleRate) + " Hz");

        if (! writer->writeFromAudioSampleBuffer (samples, 0, samples.getNumSamples()))
            throw BadInput ("--out: cannot write " + path);
    }

    if (! temp.overwriteTargetFileWithTemporary())
        throw BadInput ("--out: cannot write " + path);
}

//==============================================================================
juce::Optional<juce::AudioPlayHead::PositionInfo> SimulatedTransport::getPosition() const
{
    // While stopped, elapsed stays 0, so the position stays at startPpq whatever moveTo set.
    const auto elapsed = playing ? sample : 0;
    const auto seconds = (double) elapsed / rate;
    // At 48000 Hz and 120 BPM, sample 96000 is 2 s, or 4 quarters past startPpq; in 4/4 with
    // startPpq 0 that gives bar count 1 and a last bar start of 4.
    const auto ppq = startPpq + seconds * bpm / 60.0;
    const auto bar = sig.quartersPerBar();

    PositionInfo info;
    info.setBpm (bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { sig.numerator, sig.denominator });
    info.setPpqPosition (ppq);
    info.setPpqPositionOfLastBarStart (std::floor (ppq / bar) * bar);
    info.setBarCount ((juce::int64) std::floor (ppq / bar));
    // Time counts from song zero: startPpq 8 at 120 BPM and 48000 Hz adds 192000 samples.
    info.setTimeInSamples (elapsed + (juce::int64) std::llround (startPpq * 60.0 / bpm * rate));
    info.setTimeInSeconds (seconds + startPpq * 60.0 / bpm);
    info.setIsPlaying (playing);
    return info;
}

juce::AudioBuffer<float> makeDemoInput (double rate, double bpm, Meter sig)
{
    // Four bars, rounded up to a whole sample: 4/4 at 120 BPM and 48000 Hz gives 384000 samples.
    const auto numSamples = (int) std::ceil (4.0 * sig.quartersPerBar() * 60.0 / bpm * rate);
    juce::AudioBuffer<float> audio (2, numSamples);
    audio.clear();

    const double chord[] { 110.0, 164.81, 220.0, 261.63, 329.63 };
    const auto attack = 0.05 * rate, release = 0.2 * rate;
    // A fixed seed makes the noise the same on every run.
    juce::Random random (20240601);

    for (int ch = 0; ch < 2; ++ch)
    {
        auto* out = audio.getWritePointer (ch);
        // The partials are detuned by 0.1% in opposite directions per channel, so left and right
        // differ.
        const auto detune = ch == 0 ? 0.999 : 1.001;
        float noiseState = 0.0f;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto t = (double) i / rate;
            double tone = 0.0;
            for (const auto f : chord)
                for (int k = 1; k <= 4; ++k)
                    tone += std::sin (juce::MathConstants<double>::twoPi * f * detune * k * t) / k;

            // The tone fades in over 50 ms and out over the last 200 ms; the noise bed is not
            // enveloped.
            const auto envelope = juce::jmin (1.0, i / attack, (numSamples - i) / release);
            // White noise through a one-pole low-pass with coefficient 0.05.
            noiseState += 0.05f * (random.nextFloat() * 2.0f - 1.0f - noiseState);
            out[i] = (float) (0.06 * tone * envelope) + 0.1f * noiseState;
        }
    }

    return audio;
}

//==============================================================================
juce::MemoryBlock componentState (juce::AudioPluginInstance& plugin)
{
    // JUCE's VST3 hosting wraps the component's and the controller's states in its own XML.
    juce::MemoryBlock hostBlock;
    plugin.getStateInformation (hostBlock);

    juce::MemoryBlock state;
    // An unparsable wrapper or one without an IComponent child yields an empty block; the
    // controller's state is not kept.
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostBlock.getData(), (int) hostBlock.getSize()))
        if (auto* component = xml->getChildByName ("IComponent"))
            state.fromBase64Encoding (component->getAllSubText());

    return state;
}

void setComponentState (juce::AudioPluginInstance& plugin, const juce::MemoryBlock& state)
{
    juce::XmlElement xml ("VST3PluginState");
    xml.createNewChildElement ("IComponent")->addTextElement (state.toBase64Encoding());

    juce::MemoryBlock hostBlock;
    juce::AudioProcessor::copyXmlToBinary (xml, hostBlock);
    plugin.setStateInformation (hostBlock.getData(), (int) hostBlock.getSize());
}

void loadStateFile (juce::AudioPluginInstance& plugin, const juce::String& path)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    juce::MemoryBlock state;
    if (! file.existsAsFile())
        throw BadInput ("--state-in: no such file: " + path);
    if (! file.loadFileAsData (state))
        throw BadInput ("--state-in: cannot read " + path);

    // The plug-in ignores a block it cannot read without a word, and a block it takes may change
    // nothing that its saved state shows. What tells them apart: the root element of a document
    // it takes becomes the root of the state it saves. So a marker document goes in first, and
    // if the marker is still the root after the file's bytes, they were not taken. (A plug-in
    // that does not keep the marker gives no such sign; its states are not checked.)
    static const juce::String marker { "tandrel-host.unread" };
    // Reads the component state back and returns its root tag, or an empty string when the state
    // is not JUCE binary XML.
    const auto rootOf = [&plugin]
    {
        const auto saved = componentState (plugin);
        const auto xml = juce::AudioProcessor::getXmlFromBinary (saved.getData(), (int) saved.getSize());
        return xml != nullptr ? xml->getTagName() : juce::String();
    };

    juce::MemoryBlock markerState;
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement (marker), markerState);
    setComponentState (plugin, markerState);
    // When the plug-in does not echo the marker, marked is false and any file is accepted.
    const bool marked = rootOf() == marker;

    setComponentState (plugin, state);
    if (marked && rootOf() == marker)
        throw BadInput ("--state-in: the plug-in did not take the state in " + path + " (not a state it can read)");
}

void saveStateFile (juce::AudioPluginInstance& plugin, const juce::String& path)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    const auto state = componentState (plugin);
    // The raw component bytes are written as they are; a directory at the path is refused.
    if (file.isDirectory() || ! file.replaceWithData (state.getData(), state.getSize()))
        throw BadInput ("--state-out: cannot write " + path);
}

//==============================================================================
juce::String describe (const juce::AudioChannelSet& set)
{
    // Disabled is tested first; sets other than mono and stereo fall back to JUCE's own
    // description.
    if (set.isDisabled())
        return "off";
    if (set == juce::AudioChannelSet::mono())
        return "mono";
    if (set == juce::AudioChannelSet::stereo())
        return "stereo";
    return set.getDescription();
}
} // namespace host
