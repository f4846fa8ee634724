// info BUNDLE: what a host learns about the plug-in through the VST3 interface, as JSON.
#include "Commands.h"
#include "HostSupport.h"

#include <iostream>

namespace host
{
namespace
{
// Loads the bundle at a fixed rate and block size, asks it which common bus arrangements it
// accepts, and runs one silent block so that its latency settles. It then gathers identity,
// parameters, programs, buses, MIDI flags, latency and tail into one nested JSON object and prints
// it on stdout. Each describe helper returns a juce::var built through object(), and runInfo puts
// them together. Layouts are probed before prepareToPlay, and everything else is read after the
// block. The sample rate set here is used both to load and prepare the plug-in and is reported
// beside the latency.
constexpr double infoSampleRate = 48000.0;
constexpr int infoBlockSize = 512;

// Builds a JSON-ready object from key/value pairs in the given order. The var holds the
// DynamicObject by reference count, so nothing here deletes it.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return o;
}

juce::var describeIdentity (juce::AudioPluginInstance& plugin, const juce::String& bundlePath)
{
    // The bundle path is resolved against the working directory, so a relative BUNDLE argument is
    // printed as a full path.
    const auto d = plugin.getPluginDescription();
    return object ({
        { "name", d.name },
        { "vendor", d.manufacturerName },
        { "version", d.version },
        { "category", d.category },
        { "format", d.pluginFormatName },
        { "isInstrument", d.isInstrument },
        { "uid", juce::String::toHexString (d.uniqueId) },
        { "identifier", d.createIdentifierString() },
        { "bundle", juce::File::getCurrentWorkingDirectory().getChildFile (bundlePath).getFullPathName() },
    });
}

juce::var describeParameters (juce::AudioPluginInstance& plugin)
{
    juce::Array<juce::var> list;
    // Compared by pointer below to flag the bypass parameter. When the plug-in has none this is
    // null and every entry gets false.
    const auto* bypass = plugin.getBypassParameter();

    for (auto* parameter : plugin.getParameters())
    {
        // Only hosted parameters carry a string ID. Others fall back to their index written as
        // text.
        const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
        const auto steps = parameter->getNumSteps();
        // A parameter counts as discrete only when the plug-in says so and its step count lies
        // between 2 and the default step count. One that reports the default count is listed with
        // steps 0 and no choices.
        const bool discrete = parameter->isDiscrete() && steps > 1 && steps < juce::AudioProcessor::getDefaultNumParameterSteps();
        const auto defaultValue = parameter->getDefaultValue();

        juce::Array<juce::var> choices;
        // Choices are only listed for up to 128 steps. Step i is shown at normalised i/(steps-1),
        // so 3 steps are read at 0, 0.5 and 1.
        if (discrete && steps <= 128)
            for (int i = 0; i < steps; ++i)
                choices.add (parameter->getText ((float) i / (float) (steps - 1), 256));

        list.add (object ({
            { "index", parameter->getParameterIndex() },
            { "id", hosted != nullptr ? hosted->getParameterID() : juce::String (parameter->getParameterIndex()) },
            { "name", parameter->getName (256) },
            { "label", parameter->getLabel() },
            { "min", parameter->getText (0.0f, 256) },
            { "max", parameter->getText (1.0f, 256) },
            { "default", parameter->getText (defaultValue, 256) },
            { "defaultNormalised", (double) defaultValue },
            { "steps", discrete ? steps : 0 },
            { "choices", choices },
            { "automatable", parameter->isAutomatable() },
            { "bypass", parameter == bypass },
        }));
    }

    return list;
}

juce::var describePrograms (juce::AudioPluginInstance& plugin)
{
    juce::Array<juce::var> names;
    // Names are listed in index order. A plug-in with no programs gives count 0 and an empty list.
    for (int i = 0; i < plugin.getNumPrograms(); ++i)
        names.add (plugin.getProgramName (i));

    return object ({ { "count", plugin.getNumPrograms() }, { "current", plugin.getCurrentProgram() }, { "names", names } });
}

juce::var describeBuses (juce::AudioPluginInstance& plugin, bool isInput)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < plugin.getBusCount (isInput); ++i)
    {
        const auto* bus = plugin.getBus (isInput, i);
        list.add (object ({
            { "name", bus->getName() },
            { "layout", describe (bus->getDefaultLayout()) },
            { "enabledByDefault", bus->isEnabledByDefault() },
        }));
    }
    return list;
}

// Tries the everyday arrangements: mono or stereo mains, each with an auxiliary input off, mono or
// stereo when the plug-in has one.
juce::var describeLayouts (juce::AudioPluginInstance& plugin)
{
    using Set = juce::AudioChannelSet;
    const Set mains[] { Set::mono(), Set::stereo() };
    // The auxiliary input is taken to be the second input bus, which exists only when there are at
    // least two input buses.
    const bool hasAux = plugin.getBusCount (true) > 1;

    // Disabled is always tried. Without an auxiliary bus each in/out pair is tried once (4
    // checks), and with one it is tried three times (12 checks).
    juce::Array<Set> auxes { Set::disabled() };
    if (hasAux)
        auxes.addArray ({ Set::mono(), Set::stereo() });

    juce::Array<juce::var> accepted, refused;
    for (const auto& in : mains)
        for (const auto& out : mains)
            for (const auto& aux : auxes)
            {
                // Each trial starts again from the current layout, so only the main buses and the
                // auxiliary bus differ from it.
                auto layout = plugin.getBusesLayout();
                // A plug-in with no main input or no main output bus gets no trials, and both
                // lists stay empty.
                if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
                    continue;

                layout.inputBuses.getReference (0) = in;
                layout.outputBuses.getReference (0) = out;
                if (hasAux)
                    layout.inputBuses.getReference (1) = aux;

                auto text = "in " + describe (in) + (hasAux ? ", aux " + describe (aux) : juce::String()) + ", out " + describe (out);
                (plugin.checkBusesLayoutSupported (layout) ? accepted : refused).add (text);
            }

    return object ({ { "accepted", accepted }, { "refused", refused } });
}
} // namespace

int runInfo (const juce::StringArray& args)
{
    // Exactly one positional argument, the bundle, is accepted.
    const Options options (args, {});
    if (options.positional().size() != 1)
        throw BadInput ("usage: tandrel-host info BUNDLE");

    const auto bundlePath = options.positional()[0];
    auto plugin = loadPlugin (bundlePath, infoSampleRate, infoBlockSize);

    const auto layouts = describeLayouts (*plugin);

    // Latency as the plug-in reports it once running: prepared, and after one silent block.
    plugin->prepareToPlay (infoSampleRate, infoBlockSize);
    // One buffer serves as both input and output of processBlock, so it gets as many channels as
    // the larger side needs.
    juce::AudioBuffer<float> silence (juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()),
                                      infoBlockSize);
    silence.clear();
    juce::MidiBuffer midi;
    plugin->processBlock (silence, midi);

    // Every describe call below runs after the silent block, so current program and parameter
    // texts reflect the plug-in after one run.
    const auto info = object ({
        { "plugin", describeIdentity (*plugin, bundlePath) },
        { "parameters", describeParameters (*plugin) },
        { "programs", describePrograms (*plugin) },
        { "inputs", describeBuses (*plugin, true) },
        { "outputs", describeBuses (*plugin, false) },
        { "layouts", layouts },
        { "midi", object ({ { "input", plugin->acceptsMidi() }, { "output", plugin->producesMidi() } }) },
        { "latencySamples", settledLatency (*plugin) },
        { "latencySampleRate", infoSampleRate },
        { "tailSeconds", plugin->getTailLengthSeconds() },
    });

    // Resources are released once all queries are done and before anything is printed.
    plugin->releaseResources();

    // false asks JUCE for multi-line, indented JSON rather than a single line.
    std::cout << juce::JSON::toString (info, false) << std::endl;
    return 0;
}
} // namespace host
