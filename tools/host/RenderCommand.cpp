// render BUNDLE --out OUT.wav [...]: runs audio through the plug-in with a simulated transport.
#include "Commands.h"
#include "HostSupport.h"

#include <cmath>
#include <iostream>

namespace host
{
namespace
{
// Checks every option before the plug-in is loaded, then picks the sample rate from --rate, the
// input file or 48 kHz. It sets both main buses to the input's channel count, with a sidechain on
// the second input bus. It applies the state file, the program and --set values, then feeds the
// input through in blocks with note-ons and a simulated transport, collecting the main output.
// With --compensate it keeps feeding silence until the delayed input is complete and then drops
// the latency from the front. It writes the WAV and, on request, the state afterwards.
Meter parseMeter (const juce::String& text)
{
    const auto parts = juce::StringArray::fromTokens (text, "/", "");
    const auto bad = [&] { return BadInput ("--timesig: '" + text + "' is not a time signature like 4/4 or 6/8"); };
    // Both sides must be non-empty runs of digits, so "3/4" passes while "3.5/4", "/4" and "4" are
    // refused.
    if (parts.size() != 2 || ! parts[0].trim().containsOnly ("0123456789") || ! parts[1].trim().containsOnly ("0123456789")
        || parts[0].trim().isEmpty() || parts[1].trim().isEmpty())
        throw bad();

    Meter sig { parts[0].trim().getIntValue(), parts[1].trim().getIntValue() };
    // Both numbers must be from 1 to 64 and the denominator a power of two, so "7/8" passes and
    // "6/5" is refused.
    if (sig.numerator < 1 || sig.numerator > 64 || sig.denominator < 1 || sig.denominator > 64
        || ! juce::isPowerOfTwo (sig.denominator))
        throw bad();
    return sig;
}

struct Note
{
    double beat; // quarter notes from the start of the render
    // Checked by parseNotes to lie from 1 to 127.
    int velocity;
};

std::vector<Note> parseNotes (const juce::String& text)
{
    std::vector<Note> notes;
    // Items are separated by commas, so "0:100,1.5:64" gives notes at beats 0 and 1.5 with
    // velocities 100 and 64.
    for (const auto& item : juce::StringArray::fromTokens (text, ",", ""))
    {
        const auto parts = juce::StringArray::fromTokens (item, ":", "");
        if (parts.size() != 2)
            throw BadInput ("--notes: '" + item.trim() + "' is not beat:velocity");

        const auto beat = parseNumber (parts[0], "--notes beat");
        if (beat < 0.0)
            throw BadInput ("--notes: beat " + parts[0].trim() + " lies before the start");
        notes.push_back ({ beat, parseInteger (parts[1], "--notes velocity", 1, 127) });
    }

    // Text with no items at all is refused rather than rendering without notes.
    if (notes.empty())
        throw BadInput ("--notes: no notes in '" + text + "'");
    return notes;
}

juce::AudioChannelSet setFor (int numChannels, const juce::String& what)
{
    // Only one or two channels are accepted, so a six-channel file is refused with a message
    // naming the option.
    if (numChannels == 1)
        return juce::AudioChannelSet::mono();
    if (numChannels == 2)
        return juce::AudioChannelSet::stereo();
    throw BadInput (what + ": " + juce::String (numChannels) + " channels; mono or stereo only");
}

// The order is state file, then program, then --set, so each later step overrides what an earlier
// one set.
void applySettings (juce::AudioPluginInstance& plugin, const Options& options)
{
    if (options.has ("--state-in"))
        loadStateFile (plugin, options.get ("--state-in"));

    if (options.has ("--program"))
        plugin.setCurrentProgram (findProgram (plugin, options.get ("--program")));

    // --set may be given many times, and the values are applied in the order given.
    for (const auto& setting : options.getAll ("--set"))
    {
        const auto key = setting.upToFirstOccurrenceOf ("=", false, false).trim();
        // The value is everything after the first '=', so it may itself contain '='.
        const auto value = setting.fromFirstOccurrenceOf ("=", false, false);
        if (! setting.contains ("=") || key.isEmpty() || value.trim().isEmpty())
            throw BadInput ("--set: '" + setting + "' is not id=value");

        auto* parameter = findParameter (plugin, key);
        if (parameter == nullptr)
            throw BadInput ("--set: the plug-in has no parameter '" + key + "'");

        // The text is turned into a normalised value by normalisedValueFor, and the host side is
        // notified as if a user moved the control.
        parameter->setValueNotifyingHost (normalisedValueFor (*parameter, value));
    }
}
} // namespace

int runRender (const juce::StringArray& args)
{
    // --set is read with getAll and may repeat, while --stopped and --compensate are only tested
    // for presence.
    const Options options (args, { { "--out", "--in", "--sidechain", "--notes", "--bpm", "--timesig", "--start-ppq",
                                     "--rate", "--block", "--program", "--state-in", "--state-out" },
                                   { "--set" },
                                   { "--stopped", "--compensate" } });

    if (options.positional().size() != 1)
        throw BadInput ("usage: tandrel-host render BUNDLE --out OUT.wav [options] (see tandrel-host help)");
    if (! options.has ("--out"))
        throw BadInput ("--out is required");
    // Output paths are checked first so that a bad path fails before any audio work.
    checkWritable (options.get ("--out"), "--out");
    if (options.has ("--state-out"))
        checkWritable (options.get ("--state-out"), "--state-out");

    // Check everything the user typed before loading the plug-in.
    const auto bpm = parseNumber (options.get ("--bpm", "120"), "--bpm");
    // Tempos run from above 0 up to and including 999.
    if (bpm <= 0.0 || bpm > 999.0)
        throw BadInput ("--bpm: " + options.get ("--bpm") + " is not a tempo from above 0 to 999");

    const auto sig = parseMeter (options.get ("--timesig", "4/4"));
    const auto startPpq = parseNumber (options.get ("--start-ppq", "0"), "--start-ppq");
    const auto blockSize = parseInteger (options.get ("--block", "512"), "--block", 1, 65536);
    const auto notes = options.has ("--notes") ? parseNotes (options.get ("--notes")) : std::vector<Note>();
    const bool playing = ! options.has ("--stopped");

    Audio input;
    if (options.has ("--in"))
        input = readWav (options.get ("--in"), "--in");

    // The rate comes from --rate if given, otherwise from the input file, otherwise 48000.
    const auto rate = options.has ("--rate") ? parseNumber (options.get ("--rate"), "--rate")
                                             : (input.sampleRate > 0.0 ? input.sampleRate : 48000.0);
    if (rate < 8000.0 || rate > 384000.0)
        throw BadInput ((options.has ("--rate") ? "--rate: " : "--in: ") + juce::String (rate)
                        + " Hz is not a sample rate from 8000 to 384000");
    // There is no resampling: an input file must already be at the chosen rate.
    if (input.sampleRate > 0.0 && input.sampleRate != rate)
        throw BadInput ("--in: " + options.get ("--in") + " is at " + juce::String (input.sampleRate) + " Hz, not "
                        + juce::String (rate));

    // Without --in a demo signal is generated from the rate, tempo and meter.
    if (! options.has ("--in"))
        input.samples = makeDemoInput (rate, bpm, sig);

    Audio sidechain;
    if (options.has ("--sidechain"))
    {
        sidechain = readWav (options.get ("--sidechain"), "--sidechain");
        if (sidechain.sampleRate != rate)
            throw BadInput ("--sidechain: " + options.get ("--sidechain") + " is at " + juce::String (sidechain.sampleRate)
                            + " Hz, not " + juce::String (rate));
    }

    // Input and output use the same set. A demo input must therefore also be mono or stereo.
    const auto mainSet = setFor (input.samples.getNumChannels(), "--in");
    const auto mainChannels = mainSet.size();
    const auto numInputSamples = input.samples.getNumSamples();

    // The plug-in, its buses and its settings.
    auto plugin = loadPlugin (options.positional()[0], rate, blockSize);

    auto layout = plugin->getBusesLayout();
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        throw BadInput ("the plug-in has no main input and output");
    layout.inputBuses.getReference (0) = mainSet;
    layout.outputBuses.getReference (0) = mainSet;
    // Every extra input bus is disabled first; a sidechain then turns bus 1 back on with its own
    // channel count.
    for (int i = 1; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();
    if (sidechain.sampleRate > 0.0)
    {
        if (layout.inputBuses.size() < 2)
            throw BadInput ("--sidechain: the plug-in has no sidechain input");
        layout.inputBuses.getReference (1) = setFor (sidechain.samples.getNumChannels(), "--sidechain");
    }
    // If the plug-in refuses, the message names exactly the main and sidechain sets that were
    // asked for.
    if (! plugin->setBusesLayout (layout))
        throw BadInput ("the plug-in does not accept " + describe (mainSet) + " audio"
                        + (sidechain.sampleRate > 0.0 ? " with a " + describe (layout.inputBuses[1]) + " sidechain" : juce::String()));

    applySettings (*plugin, options);

    SimulatedTransport transport (bpm, sig, startPpq, playing, rate);
    // The play head is set before prepareToPlay, and the transport lives on this stack frame for
    // the whole render.
    plugin->setPlayHead (&transport);
    plugin->setNonRealtime (true);
    plugin->prepareToPlay (rate, blockSize);

    // Run the blocks: the input, then with --compensate silence until the output holds the whole
    // input after the latency, which is then dropped from the front.
    const auto sidechainChannels = sidechain.sampleRate > 0.0 ? sidechain.samples.getNumChannels() : 0;
    // Main channels come first and sidechain channels follow them. With a stereo input and a mono
    // sidechain, channels 0–1 hold the input and channel 2 the sidechain.
    const auto numChannels = juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels(),
                                         mainChannels + sidechainChannels);
    const bool compensate = options.has ("--compensate");
    // Beats become samples as beat × 60 / bpm × rate. At 120 bpm and 48000 Hz, beat 1.5 lands on
    // sample 36000.
    const auto sampleOfBeat = [&] (double beat) { return (juce::int64) std::llround (beat * 60.0 / bpm * rate); };

    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::AudioBuffer<float> rendered (mainChannels, numInputSamples);
    juce::MidiBuffer midi;
    int position = 0;

    // position persists across calls, so each sample is processed exactly once however many times
    // this is called.
    const auto processUpTo = [&] (int end)
    {
        // The rendered buffer grows while keeping what is already written, and clears the new
        // part.
        if (rendered.getNumSamples() < end)
            rendered.setSize (mainChannels, end, true, true);

        while (position < end)
        {
            const auto n = juce::jmin (blockSize, end - position);
            // The last block may be shorter: 1000 samples in blocks of 512 run as 512 and then
            // 488. avoidReallocating keeps the shrink cheap.
            block.setSize (numChannels, n, false, false, true);
            block.clear();

            // Past the end of the input the main channels stay cleared, which gives the silent
            // tail used for compensation.
            for (int ch = 0; ch < mainChannels; ++ch)
                if (position < numInputSamples)
                    block.copyFrom (ch, 0, input.samples, ch, position, juce::jmin (n, numInputSamples - position));

            for (int ch = 0; ch < sidechainChannels; ++ch)
                if (position < sidechain.samples.getNumSamples())
                    block.copyFrom (mainChannels + ch, 0, sidechain.samples, ch, position,
                                    juce::jmin (n, sidechain.samples.getNumSamples() - position));

            midi.clear();
            // Each note goes into the block that holds its sample, at an offset from the block
            // start. It is always channel 1, note 60, and notes beyond the rendered length are
            // never sent.
            for (const auto& note : notes)
            {
                const auto at = sampleOfBeat (note.beat);
                if (at >= position && at < position + n)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) note.velocity), (int) (at - position));
            }

            // The transport is moved to the block's first sample before the plug-in reads it.
            transport.moveTo (position);
            plugin->processBlock (block, midi);

            // Only the main output channels are kept, read from the same buffer that carried the
            // input.
            for (int ch = 0; ch < mainChannels; ++ch)
                rendered.copyFrom (ch, position, block, ch, 0, n);

            position += n;
        }
    };

    // A plug-in reports its latency once it runs: hear it after the first block and at the end.
    processUpTo (juce::jmin (blockSize, numInputSamples));
    auto latency = settledLatency (*plugin);
    processUpTo (numInputSamples);
    // The reading after the whole input replaces the one taken after the first block.
    latency = settledLatency (*plugin);

    // Latency is read again after each extension, because it may change. With input 48000 and
    // latency 256 this renders to 48256, and if the plug-in then reports 300 it renders on to
    // 48300.
    while (compensate && position < numInputSamples + latency)
    {
        processUpTo (numInputSamples + latency);
        latency = settledLatency (*plugin);
    }

    juce::AudioBuffer<float> output (mainChannels, numInputSamples);
    for (int ch = 0; ch < mainChannels; ++ch)
        output.copyFrom (ch, 0, rendered, ch, compensate ? latency : 0, numInputSamples);

    plugin->releaseResources();

    if (options.has ("--state-out"))
        saveStateFile (*plugin, options.get ("--state-out"));

    writeWav (options.get ("--out"), output, mainChannels, rate);

    // The latency printed is the last one read, whether or not it was compensated.
    std::cout << "latency: " << latency << " samples" << (compensate ? " (compensated)" : "") << "\n"
              << "wrote " << juce::File::getCurrentWorkingDirectory().getChildFile (options.get ("--out")).getFullPathName()
              << " (" << numInputSamples << " samples, " << mainChannels << " channels, " << rate << " Hz)" << std::endl;
    return 0;
}
} // namespace host
