#pragma once

#include "HostSupport.h"

#include <tandrel_webview_probe.h>

#include <atomic>
#include <functional>

// Showing a plug-in's editor from a console program, as a host does: the X display, audio on a
// thread of its own while the editor is open, the editor's window and a picture of it, and the
// probe into the web views of a loaded tandrel bundle.
namespace host
{
// True when an X display can be opened (the editor needs one).
bool hasXDisplay();

// Lets the program live through X errors. JUCE installs its own handler only for a
// JUCEApplication; without one, Xlib ends the program on the first error, and a bare X server
// (no window manager, e.g. Xvfb) answers some of the requests a window makes with errors.
void ignoreXErrors();

// Plays audio through the plug-in as a host's audio device would: a thread of its own runs one
// block per block period, stereo in and out, the demo input looping, with the transport playing
// at 120 BPM in 4/4 from the start. The constructor sets the layout and prepares the plug-in; the
// destructor stops the thread and releases it.
class PlayingAudio : private juce::Thread
{
public:
    PlayingAudio (juce::AudioPluginInstance&, double sampleRate, int blockSize);
    ~PlayingAudio() override;

    juce::int64 getBlocksProcessed() const noexcept { return blocksProcessed.load(); }

private:
    void run() override;

    juce::AudioPluginInstance& plugin;
    const double rate;
    const int blockSize;
    SimulatedTransport transport;
    juce::AudioBuffer<float> input, block;
    juce::MidiBuffer midi;
    std::atomic<juce::int64> blocksProcessed { 0 };
};

// The plug-in's editor in a window of its own, without decorations, at the top left of the
// screen. The window follows the editor's size. Closing (destroying) it deletes the editor.
class EditorWindow : public juce::Component
{
public:
    // Throws std::runtime_error when the plug-in has no editor.
    explicit EditorWindow (juce::AudioPluginInstance&);
    ~EditorWindow() override;

    juce::AudioProcessorEditor& getEditor() noexcept { return *editor; }

    // Asks the editor for a size; the plug-in may keep it within its limits.
    void resizeEditor (int width, int height);

    // What the window shows, with the windows embedded in it (a plug-in's editor and whatever it
    // embeds in turn), also where other windows cover it when the X server has the Composite
    // extension. Throws std::runtime_error when the server gives no picture, e.g. for a window
    // that does not lie wholly on the screen without that extension (an X error: call
    // ignoreXErrors first).
    juce::Image capture();

    void childBoundsChanged (juce::Component*) override;

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// Runs the message loop until condition() holds or `seconds` have passed; returns condition().
bool runMessageLoopUntil (const std::function<bool()>& condition, double seconds);

// Runs the message loop for the given time.
void runMessageLoopFor (double seconds);

// The probe that a tandrel bundle's web-view layer exports (tandrel_webview_probe.h), found in
// the bundle's binary once JUCE's hosting has loaded it. Unavailable for other plug-ins and for
// builds whose editor uses JUCE's own web view. Message thread only; the plug-in's web views
// run there once its editor is open.
class WebViewProbe
{
public:
    using Trace = std::function<void (const juce::String& kind, const juce::String& text)>;
    using Result = std::function<void (bool succeeded, const juce::String& text)>;

    explicit WebViewProbe (const juce::String& bundlePath);
    ~WebViewProbe();

    bool isAvailable() const noexcept { return setTraceFunction != nullptr && evaluateFunction != nullptr; }

    // Reports the bridge traffic of the plug-in's web views (kinds as in tandrel_webview_probe.h)
    // until another trace is set; an empty one stops it.
    void setTrace (Trace);

    // Runs a script in the page of the plug-in's newest web view; false when there is none. The
    // result arrives later on the message thread, and never if the web view closes first or
    // this probe is gone.
    bool evaluate (const juce::String& script, Result);

private:
    static void onTrace (void* context, const char* kind, const char* text);
    static void onResult (void* context, int succeeded, const char* text);

    void* module = nullptr;
    tandrel_webview_probe_set_trace_fn setTraceFunction = nullptr;
    tandrel_webview_probe_evaluate_fn evaluateFunction = nullptr;
    Trace trace;

    JUCE_DECLARE_NON_COPYABLE (WebViewProbe)
};
} // namespace host
