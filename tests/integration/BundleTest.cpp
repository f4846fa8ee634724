// Loads the built tandrel.vst3 through JUCE's VST3 hosting and checks what a host sees.
#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

namespace
{
// The environment variable takes priority over the bundle path fixed at build time.
juce::String bundlePath()
{
    if (auto* env = std::getenv ("TANDREL_VST3"))
        return env;
    return TANDREL_VST3_BUNDLE;
}

// Returns null when the scan finds no plugin type. Otherwise it builds the first type found at 48
// kHz with 512-sample blocks and discards the error text.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath());
    if (found.isEmpty())
        return {};

    juce::String error;
    return format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
}

// steps of 0 skips the step-count check, and texts pairs a normalised value with the exact text
// the host should display for it.
struct HostParam
{
    const char* name;
    float normalisedDefault;
    int steps;
    std::vector<std::pair<float, const char*>> texts; // normalised value -> text
};
} // namespace

TEST (Bundle, DescribesItselfToTheHost)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath());
    // The bundle must expose exactly one plugin type; the bundle path is printed on failure.
    ASSERT_EQ (found.size(), 1) << bundlePath();

    const auto& d = *found[0];
    EXPECT_EQ (d.name, "tandrel");
    EXPECT_EQ (d.manufacturerName, "hollenvarristan");
    EXPECT_EQ (d.version, "1.0.1");
    EXPECT_EQ (d.category, "Fx|Modulation");
    EXPECT_FALSE (d.isInstrument);
    EXPECT_EQ (d.pluginFormatName, "VST3");
}

TEST (Bundle, ParametersMidiTailAndLayouts)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    EXPECT_EQ (plugin->getName(), "tandrel");
    EXPECT_TRUE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (plugin->hasEditor());

    // The entries are matched to the host's parameters by position, so this order must follow the
    // plugin's parameter order.
    const std::vector<HostParam> expected {
        { "Mix", 1.0f, 0, { { 0.5f, "0.5000000" } } },
        { "Depth", 1.0f, 0, {} },
        { "Smooth", 0.2f, 0, {} },
        { "Rate", 0.5f, 5, { { 0.0f, "1/16" }, { 0.25f, "1/8" }, { 0.5f, "1/4" }, { 0.75f, "1/2" }, { 1.0f, "1/1" } } },
        { "Rate Mod", 0.0f, 3, { { 0.0f, "Straight" }, { 0.5f, "Triplet" }, { 1.0f, "Dotted" } } },
        { "Swing", 0.0f, 0, {} },
        { "Nudge", 0.5f, 0, { { 0.0f, "-0.5000000" }, { 0.5f, "0.0000000" } } },
        { "Curve", 0.0f, 7, { { 0.0f, "Classic" }, { 1.0f / 6.0f, "Long" }, { 1.0f, "Custom" } } },
        { "Band", 1.0f, 0, {} },
        { "Dynamic Mode", 0.0f, 2, { { 0.0f, "Off" }, { 1.0f, "On" } } },
        { "Trigger", 0.0f, 3, { { 0.0f, "SYNC" }, { 0.5f, "MIDI" }, { 1.0f, "AUDIO" } } },
        { "Lookahead", 0.0f, 0, { { 1.0f, "12.0" }, { 0.5f, "6.0" } } },
    };

    const auto& params = plugin->getParameters();
    // Requires at least two parameters beyond the twelve listed.
    ASSERT_GE (params.size(), (int) expected.size() + 2);

    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& e = expected[i];
        auto* p = params[(int) i];
        EXPECT_EQ (p->getName (64), e.name) << i;
        EXPECT_NEAR (p->getDefaultValue(), e.normalisedDefault, 1.0e-6f) << e.name;
        if (e.steps > 0)
            EXPECT_EQ (p->getNumSteps(), e.steps) << e.name;
        // For example, Curve has seven steps, so 1/6 is its second value and must read "Long".
        for (const auto& [value, text] : e.texts)
            EXPECT_EQ (p->getText (value, 64), text) << e.name << " at " << value;
    }

    // After the twelve come the client's own parameters.
    juce::StringArray extras;
    // Collects the names that come after the twelve listed, so Bypass can be found wherever it
    // sits among them.
    for (int i = (int) expected.size(); i < params.size(); ++i)
        extras.add (params[i]->getName (64));
    // Only the presence of Bypass is checked; the failure message is cut to 200 characters.
    EXPECT_TRUE (extras.contains ("Bypass")) << extras.joinIntoString (", ").substring (0, 200);

    using Set = juce::AudioChannelSet;
    // Index 0 of the input buses is the main input and index 1 is the sidechain.
    const auto layout = [] (juce::Array<Set> in, juce::Array<Set> out)
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses = in;
        l.outputBuses = out;
        return l;
    };

    struct LayoutCase { const char* name; juce::AudioProcessor::BusesLayout layout; bool accepted; };
    // Accepted cases have main input and output of the same mono or stereo set, with the sidechain
    // off or matching. A mismatched width, or 5.1, must be rejected.
    const LayoutCase cases[] {
        { "stereo, sidechain off", layout ({ Set::stereo(), Set::disabled() }, { Set::stereo() }), true },
        { "mono, sidechain off", layout ({ Set::mono(), Set::disabled() }, { Set::mono() }), true },
        { "stereo, stereo sidechain", layout ({ Set::stereo(), Set::stereo() }, { Set::stereo() }), true },
        { "mono, mono sidechain", layout ({ Set::mono(), Set::mono() }, { Set::mono() }), true },
        { "mono in, stereo out", layout ({ Set::mono(), Set::disabled() }, { Set::stereo() }), false },
        { "stereo in, mono out", layout ({ Set::stereo(), Set::disabled() }, { Set::mono() }), false },
        { "surround", layout ({ Set::create5point1(), Set::disabled() }, { Set::create5point1() }), false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (plugin->checkBusesLayoutSupported (c.layout), c.accepted) << c.name;
}
