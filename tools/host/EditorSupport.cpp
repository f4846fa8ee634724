#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "EditorSupport.h"

#include <chrono>
#include <dlfcn.h>
#include <map>
#include <sys/utsname.h>
#include <thread>

namespace host
{
namespace
{
int ignoreXError (::Display*, XErrorEvent*) { return 0; }

// The X Composite extension, loaded at run time as JUCE loads Xlib. A window redirected with it
// keeps its contents, and those of the windows inside it, in storage of its own also where other
// windows cover it; the server still shows it on the screen as before.
class Composite
{
public:
    static const Composite& get()
    {
        static const Composite composite;
        return composite;
    }

    // Redirects the window when the server has the extension.
    void redirect (::Display* display, ::Window window) const
    {
        int eventBase = 0, errorBase = 0;
        if (redirectWindow != nullptr && queryExtension (display, &eventBase, &errorBase))
            redirectWindow (display, window, 0 /* CompositeRedirectAutomatic */);
    }

private:
    Composite()
    {
        library = ::dlopen ("libXcomposite.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;

        queryExtension = reinterpret_cast<decltype (queryExtension)> (::dlsym (library, "XCompositeQueryExtension"));
        redirectWindow = reinterpret_cast<decltype (redirectWindow)> (::dlsym (library, "XCompositeRedirectWindow"));

        if (queryExtension == nullptr)
            redirectWindow = nullptr;
    }

    void* library = nullptr;
    Bool (*queryExtension) (::Display*, int*, int*) = nullptr;
    void (*redirectWindow) (::Display*, ::Window, int) = nullptr;
};
} // namespace

bool hasXDisplay()
{
    return juce::SystemStats::getEnvironmentVariable ("DISPLAY", {}).isNotEmpty()
           && juce::XWindowSystem::getInstance()->getDisplay() != nullptr;
}

void ignoreXErrors()
{
    juce::X11Symbols::getInstance()->xSetErrorHandler (ignoreXError);
}

bool runMessageLoopUntil (const std::function<bool()>& condition, double seconds)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;

    while (! condition() && juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    return condition();
}

void runMessageLoopFor (double seconds)
{
    runMessageLoopUntil ([] { return false; }, seconds);
}

//==============================================================================
PlayingAudio::PlayingAudio (juce::AudioPluginInstance& pluginIn, double sampleRate, int blockSizeIn)
    : juce::Thread ("tandrel-host audio"),
      plugin (pluginIn),
      rate (sampleRate),
      blockSize (blockSizeIn),
      transport (120.0, Meter {}, 0.0, true, sampleRate),
      input (makeDemoInput (sampleRate, 120.0, Meter {}))
{
    auto layout = plugin.getBusesLayout();
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        throw BadInput ("the plug-in has no main input and output");

    layout.inputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    for (int i = 1; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();
    if (! plugin.setBusesLayout (layout))
        throw BadInput ("the plug-in does not accept stereo audio");

    block.setSize (juce::jmax (2, plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), blockSize);
    midi.ensureSize (256);

    plugin.setPlayHead (&transport);
    plugin.prepareToPlay (rate, blockSize);
    startThread (juce::Thread::Priority::high);
}

PlayingAudio::~PlayingAudio()
{
    // The thread ends within a block; the limit is only for a plug-in stuck in processBlock.
    stopThread (60000);
    plugin.releaseResources();
    plugin.setPlayHead (nullptr);
}

void PlayingAudio::run()
{
    // Everything is allocated up front; between blocks the thread sleeps until the next block is
    // due, as it would wait for an audio device.
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockSize / rate));
    const auto inputLength = input.getNumSamples();
    auto due = Clock::now();
    juce::int64 sample = 0;
    int position = 0;

    while (! threadShouldExit())
    {
        block.clear();

        for (int done = 0; done < blockSize;)
        {
            const auto n = juce::jmin (blockSize - done, inputLength - position);
            for (int ch = 0; ch < 2; ++ch)
                block.copyFrom (ch, done, input, ch, position, n);
            done += n;
            position = (position + n) % inputLength;
        }

        midi.clear();
        transport.moveTo (sample);
        plugin.processBlock (block, midi);

        sample += blockSize;
        blocksProcessed.fetch_add (1);

        // A thread that fell behind (a loaded machine) starts afresh rather than catching up.
        due += period;
        const auto now = Clock::now();
        if (due < now - period)
            due = now;
        std::this_thread::sleep_until (due);
    }
}

//==============================================================================
EditorWindow::EditorWindow (juce::AudioPluginInstance& plugin)
    : editor (plugin.createEditorIfNeeded())
{
    if (editor == nullptr)
        throw std::runtime_error ("the plug-in has no editor");

    setOpaque (true);
    addAndMakeVisible (*editor);
    setBounds (editor->getBounds().withPosition (0, 0));
    addToDesktop (0);

    // Redirected before anything is drawn, so that a picture of it never shows what lies on top
    // of it (other programs' windows opened at the same place, for instance).
    if (auto* display = juce::XWindowSystem::getInstance()->getDisplay())
        Composite::get().redirect (display, (::Window) getPeer()->getNativeHandle());

    setVisible (true);
}

EditorWindow::~EditorWindow()
{
    // The editor goes first, while the window it is embedded in still exists.
    removeChildComponent (editor.get());
    editor.reset();
}

void EditorWindow::resizeEditor (int width, int height)
{
    editor->setSize (width, height);
}

void EditorWindow::childBoundsChanged (juce::Component* child)
{
    if (child == editor.get())
        setSize (editor->getWidth(), editor->getHeight());
}

juce::Image EditorWindow::capture()
{
    auto* peer = getPeer();
    auto* x11 = juce::X11Symbols::getInstance();
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    if (peer == nullptr || display == nullptr)
        throw std::runtime_error ("the window is not on the screen");

    const auto window = (::Window) peer->getNativeHandle();
    x11->xSync (display, False);

    XWindowAttributes attributes {};
    if (x11->xGetWindowAttributes (display, window, &attributes) == 0 || attributes.map_state != IsViewable)
        throw std::runtime_error ("the window is not on the screen");

    // The server composes the picture from the window and the windows inside it (those of the
    // same depth, as an X window and the windows embedded in it are): from the window's own
    // storage when it could be redirected, otherwise from the screen.
    auto* xImage = x11->xGetImage (display, window, 0, 0, (unsigned int) attributes.width, (unsigned int) attributes.height,
                                   AllPlanes, ZPixmap);
    if (xImage == nullptr)
        throw std::runtime_error ("the X server gave no picture of the window (does it lie wholly on the screen?)");

    const auto shiftOf = [] (unsigned long mask)
    {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0)
        {
            mask >>= 1;
            ++shift;
        }
        return shift;
    };
    const auto channel = [&] (unsigned long pixel, unsigned long mask)
    {
        const auto shift = shiftOf (mask);
        const auto max = mask >> shift;
        return (juce::uint8) (max == 0 ? 0 : ((pixel & mask) >> shift) * 255 / max);
    };

    juce::Image image (juce::Image::RGB, attributes.width, attributes.height, false);
    {
        const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x)
            {
                const auto pixel = XGetPixel (xImage, x, y);
                pixels.setPixelColour (x, y, juce::Colour (channel (pixel, xImage->red_mask), channel (pixel, xImage->green_mask),
                                                           channel (pixel, xImage->blue_mask)));
            }
    }

    XDestroyImage (xImage);
    return image;
}

//==============================================================================
namespace
{
struct PendingResult
{
    WebViewProbe* probe;
    WebViewProbe::Result result;
};

// Results the probes wait for, by the number each script was sent with (message thread only).
std::map<std::uintptr_t, PendingResult>& pendingResults()
{
    static std::map<std::uintptr_t, PendingResult> pending;
    return pending;
}

std::uintptr_t nextResultNumber = 1;

// Where JUCE's VST3 hosting loads a bundle's binary from on this machine.
juce::File binaryOf (const juce::String& bundlePath)
{
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (bundlePath);
    utsname names {};
    ::uname (&names);
    return bundle.getChildFile ("Contents")
        .getChildFile (juce::String (names.machine) + "-linux")
        .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}
} // namespace

WebViewProbe::WebViewProbe (const juce::String& bundlePath)
{
    // Only a binary that is loaded already: the probe must be the one in the hosted instance.
    module = ::dlopen (binaryOf (bundlePath).getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (module == nullptr)
        return;

    setTraceFunction = reinterpret_cast<tandrel_webview_probe_set_trace_fn> (::dlsym (module, TANDREL_WEBVIEW_PROBE_SET_TRACE_NAME));
    evaluateFunction = reinterpret_cast<tandrel_webview_probe_evaluate_fn> (::dlsym (module, TANDREL_WEBVIEW_PROBE_EVALUATE_NAME));
}

WebViewProbe::~WebViewProbe()
{
    if (trace != nullptr && setTraceFunction != nullptr)
        setTraceFunction (nullptr, nullptr);

    auto& pending = pendingResults();
    for (auto it = pending.begin(); it != pending.end();)
        it = it->second.probe == this ? pending.erase (it) : std::next (it);

    if (module != nullptr)
        ::dlclose (module);
}

void WebViewProbe::setTrace (Trace newTrace)
{
    if (setTraceFunction == nullptr)
        return;

    trace = std::move (newTrace);
    setTraceFunction (trace != nullptr ? onTrace : nullptr, this);
}

void WebViewProbe::onTrace (void* context, const char* kind, const char* text)
{
    auto& probe = *static_cast<WebViewProbe*> (context);
    if (probe.trace != nullptr)
        probe.trace (kind, juce::String::fromUTF8 (text));
}

bool WebViewProbe::evaluate (const juce::String& script, Result result)
{
    if (evaluateFunction == nullptr)
        return false;

    const auto number = nextResultNumber++;
    pendingResults()[number] = { this, std::move (result) };

    if (evaluateFunction (script.toRawUTF8(), onResult, reinterpret_cast<void*> (number)) != 0)
        return true;

    pendingResults().erase (number);
    return false;
}

void WebViewProbe::onResult (void* context, int succeeded, const char* text)
{
    auto& pending = pendingResults();
    const auto found = pending.find (reinterpret_cast<std::uintptr_t> (context));
    if (found == pending.end())
        return;

    auto result = std::move (found->second.result);
    pending.erase (found);
    if (result != nullptr)
        result (succeeded != 0, juce::String::fromUTF8 (text));
}
} // namespace host
