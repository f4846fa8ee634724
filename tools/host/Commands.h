#pragma once

#include <juce_core/juce_core.h>

// The host tool's commands. Each takes the arguments after its name and returns the exit status;
// bad input is thrown as host::BadInput.
namespace host
{
struct Command
{
    const char* name;
    const char* usage; // arguments, for the help text
    const char* summary;
    int (*run) (const juce::StringArray& args);
};

int runInfo (const juce::StringArray& args);
int runRender (const juce::StringArray& args);
int runEditor (const juce::StringArray& args);

// Every command the tool knows, in the order the help text lists them.
inline const Command commands[] {
    { "info", "BUNDLE",
      "Prints the plug-in's identity, parameters, programs, buses, accepted layouts, MIDI, latency and tail as JSON.",
      runInfo },
    { "render",
      "BUNDLE --out OUT.wav [--in IN.wav] [--sidechain SC.wav] [--notes \"beat:velocity,...\"]\n"
      "        [--bpm 120] [--timesig 4/4] [--start-ppq 0] [--stopped] [--rate 48000] [--block 512]\n"
      "        [--set id=value ...] [--program N|name] [--state-in FILE] [--state-out FILE] [--compensate]",
      "Runs audio through the plug-in with a simulated transport and writes the result as a 32-bit float WAV.\n"
      "Without --in it renders a short demo: four bars of a sustained chord over a noise bed.\n"
      "Notes are note-ons at quarter-note positions from the start of the render (velocity 1-127).\n"
      "Settings apply in this order: --state-in, --program, --set. --compensate drops the reported\n"
      "latency from the start of the output so that it lines up with the input.",
      runRender },
    { "editor", "BUNDLE --screenshot OUT.png [--seconds 2] [--size WxH] [--load-timeout 30] [--trace]",
      "Opens the plug-in's editor in a window (an X display is needed, e.g. under xvfb-run) while audio\n"
      "plays through the plug-in with a playing transport, waits until its page has loaded and then\n"
      "--seconds more, and saves a picture of the window as PNG. --size asks the editor for a size,\n"
      "which the plug-in keeps within its limits. --trace prints what passes between the page and the\n"
      "plug-in. When the page has not loaded within --load-timeout seconds (or the editor runs no web\n"
      "engine), the picture is saved all the same, stderr says so and the exit status is 3.",
      runEditor },
};
} // namespace host
