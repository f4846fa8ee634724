// The factory presets and the host's programs.
#include "PluginProcessor.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace
{
// Factory presets: complete values for the twelve parameters; the gates also carry their steps.
struct TandrelPreset
{
    const char* name;
    float mix, depth, smooth, band, swing, nudge, lookahead;
    int32_t rate, curve, trigger, ratemod;
    bool dynamic;
    std::vector<std::array<float, 2>> nodes; // [x, y] of a step custom curve; empty for none
};

// n on/off steps as step-curve nodes: node i sits at x = i / n with level step i.
std::vector<std::array<float, 2>> gatePattern (std::initializer_list<int> steps)
{
    std::vector<std::array<float, 2>> nodes;
    nodes.reserve (steps.size());

    // Goes through int so the step count is a float divisor: with eight steps, node 3 sits at x =
    // 3 / 8 = 0.375. An empty list gives n = 0, but the loop never runs, so nothing is divided.
    const auto n = (float) (int) steps.size();
    int i = 0;
    for (const auto step : steps)
        nodes.push_back ({ (float) i++ / n, (float) step });

    return nodes;
}

// Built once, on the first call, as a function-local static. Every program call indexes this same
// vector, so a program number is simply a position in it.
const std::vector<TandrelPreset>& tandrelPresets()
{
    //                                     mix    depth  smooth band   swing nudge  look  rate crv trg mod dyn
    static const std::vector<TandrelPreset> presets {
        { "Classic Pump",        1.0f,  1.0f,  0.2f,  1.0f,  0.0f, 0.0f,  0.0f, 2,   0,  0,  0,  false, {} },
        { "Long Pump",           1.0f,  1.0f,  0.22f, 1.0f,  0.0f, 0.0f,  0.0f, 2,   1,  0,  0,  false, {} },
        { "Keep the Air",        1.0f,  1.0f,  0.2f,  0.35f, 0.0f, 0.0f,  0.0f, 2,   0,  0,  0,  false, {} },
        { "Pre-Duck",            1.0f,  1.0f,  0.2f,  1.0f,  0.0f, 0.15f, 0.0f, 2,   0,  0,  0,  false, {} },
        { "Subtle Glue",         0.45f, 0.6f,  0.35f, 1.0f,  0.0f, 0.0f,  0.0f, 2,   0,  0,  0,  false, {} },
        { "Trance Gate 1/8",     1.0f,  1.0f,  0.1f,  1.0f,  0.0f, 0.0f,  0.0f, 1,   6,  0,  0,  false,
          gatePattern ({ 0, 1, 0, 1, 0, 1, 0, 1 }) },
        { "Trance Gate 1/16",    1.0f,  1.0f,  0.1f,  1.0f,  0.0f, 0.0f,  0.0f, 0,   6,  0,  0,  false,
          gatePattern ({ 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 }) },
        { "Stutter",             1.0f,  1.0f,  0.1f,  1.0f,  0.0f, 0.0f,  0.0f, 1,   6,  0,  0,  false,
          gatePattern ({ 1, 0, 1, 1, 0, 1, 0, 1 }) },
    };
    return presets;
}
} // namespace

int TandrelAudioProcessor::getNumPrograms() { return (int) tandrelPresets().size(); }
int TandrelAudioProcessor::getCurrentProgram() { return currentProgram.load(); }

const juce::String TandrelAudioProcessor::getProgramName (int index)
{
    const auto& presets = tandrelPresets();
    // Casting through unsigned turns a negative index into a huge one, so -1 fails the same bound
    // check as an index past the end, and its name comes back empty.
    if ((size_t) (unsigned) index >= presets.size())
        return {};
    return presets[(size_t) index].name;
}

// Preset names are fixed, so a host's rename is ignored.
void TandrelAudioProcessor::changeProgramName (int, const juce::String&) {}

void TandrelAudioProcessor::setCurrentProgram (int index)
{
    const auto& presets = tandrelPresets();
    if ((size_t) (unsigned) index >= presets.size())
        return;

    {
        // Values and the curve change under stateLock, the lock getStateInformation takes, so a
        // save never sees a preset that is half applied.
        const std::lock_guard lock (stateLock);
        currentProgram.store (index);
        const auto& preset = presets[(size_t) index];

        // The integer and boolean fields become plain floats here; a true dynamic gives 1, a false
        // one 0.
        const std::pair<const char*, float> values[] {
            { "mix", preset.mix },
            { "depth", preset.depth },
            { "smooth", preset.smooth },
            { "band", preset.band },
            { "swing", preset.swing },
            { "nudge", preset.nudge },
            { "lookahead", preset.lookahead },
            { "rate", (float) preset.rate },
            { "curve", (float) preset.curve },
            { "trigger", (float) preset.trigger },
            { "ratemod", (float) preset.ratemod },
            { "dynamic", preset.dynamic ? 1.0f : 0.0f },
        };

        // An id that the tree does not know is skipped. Each plain value is normalised by the
        // parameter's own range before the host is told.
        for (const auto& [id, value] : values)
            if (auto* parameter = apvts.getParameter (id))
                parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));

        // A preset without nodes leaves the current custom table as it was.
        if (! preset.nodes.empty())
        {
            juce::Array<juce::var> nodes;
            for (const auto& node : preset.nodes)
                nodes.add (juce::Array<juce::var> { (double) node[0], (double) node[1] });

            // The DynamicObject is reference-counted; the var built from it below holds it.
            auto* options = new juce::DynamicObject();
            options->setProperty ("interp", "step");

            // Hands over the [x, y] node pairs with options asking for step interpolation, which
            // makes the gate levels hold between nodes.
            setCustomCurve (nodes, juce::var (options));
        }
    }

    // After the lock: telling the host may call into it.
    reportLatencyOfNewSettings();
}
