// editor BUNDLE --screenshot OUT.png [...]: shows the plug-in's editor while audio plays and saves
// a picture of its window.
#include "Commands.h"
#include "EditorSupport.h"

#include <iostream>

namespace host
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// Long enough for a web engine to start on a lightly loaded machine; --load-timeout gives more.
constexpr const char* defaultLoadLimit = "30";

juce::Point<int> parseSize (const juce::String& text)
{
    const auto parts = juce::StringArray::fromTokens (text.toLowerCase(), "x", "");
    if (parts.size() != 2)
        throw BadInput ("--size: '" + text + "' is not a size like 960x464");

    return { parseInteger (parts[0], "--size width", 1, 16384), parseInteger (parts[1], "--size height", 1, 16384) };
}

void writePng (const juce::Image& image, const juce::String& path)
{
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    juce::TemporaryFile temp (file);
    {
        juce::FileOutputStream stream (temp.getFile());
        juce::PNGImageFormat png;
        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            throw BadInput ("--screenshot: cannot write " + path);
    }

    if (! temp.overwriteTargetFileWithTemporary())
        throw BadInput ("--screenshot: cannot write " + path);
}
} // namespace

int runEditor (const juce::StringArray& args)
{
    const Options options (args, { { "--screenshot", "--seconds", "--size", "--load-timeout" }, {}, { "--trace" } });

    if (options.positional().size() != 1)
        throw BadInput ("usage: tandrel-host editor BUNDLE --screenshot OUT.png [options] (see tandrel-host help)");
    if (! options.has ("--screenshot"))
        throw BadInput ("--screenshot is required");
    checkWritable (options.get ("--screenshot"), "--screenshot");

    const auto seconds = parseNumber (options.get ("--seconds", "2"), "--seconds");
    if (seconds < 0.0 || seconds > 3600.0)
        throw BadInput ("--seconds: " + options.get ("--seconds") + " is not a time from 0 to 3600");

    const auto loadLimit = parseNumber (options.get ("--load-timeout", defaultLoadLimit), "--load-timeout");
    if (loadLimit < 0.0 || loadLimit > 3600.0)
        throw BadInput ("--load-timeout: " + options.get ("--load-timeout") + " is not a time from 0 to 3600");

    const auto size = options.has ("--size") ? std::optional<juce::Point<int>> (parseSize (options.get ("--size"))) : std::nullopt;
    const bool tracing = options.has ("--trace");

    if (! hasXDisplay())
        throw BadInput ("no X display: the editor needs one (e.g. run the tool under xvfb-run)");
    ignoreXErrors();

    const auto bundle = options.positional()[0];
    auto plugin = loadPlugin (bundle, sampleRate, blockSize);

    // The page's first message shows that its script runs. It has settled once the document has
    // loaded and it has since drawn two animation frames: it has by then run everything the
    // plug-in sent it before (its controls' state, the answers to its calls), since scripts run
    // in the order they are sent, and shows the result. A web view without an engine (no
    // WebKitGTK, or a helper that died) fails every script at once: then no page will come.
    bool pageStarted = false, documentLoaded = false, pageSettled = false, noEngine = false, asking = false;
    WebViewProbe probe (bundle);
    probe.setTrace ([&] (const juce::String& kind, const juce::String& text)
    {
        pageStarted = pageStarted || kind == "page";
        if (tracing)
            std::cout << kind << (text.isEmpty() ? "" : ": ") << text << "\n";
    });

    PlayingAudio audio (*plugin, sampleRate, blockSize);
    EditorWindow window (*plugin);
    if (size.has_value())
        window.resizeEditor (size->x, size->y);

    const auto ask = [&] (const juce::String& script)
    {
        asking = true;
        const auto sent = probe.evaluate (script, [&] (bool succeeded, const juce::String& text)
        {
            asking = false;
            noEngine = noEngine || ! succeeded;
            pageSettled = documentLoaded && succeeded && text == "true";
            documentLoaded = documentLoaded || text == "\"complete\"";
        });

        if (! sent)
        {
            asking = false;
            noEngine = true; // no web view at all
        }
    };

    // Counts frames from its first call on; true from the second frame.
    const juce::String framesDrawn = "(() => { const w = window; if (w.__tandrelHostFrames === undefined) {"
                                     " w.__tandrelHostFrames = 0; const tick = () => { if (++w.__tandrelHostFrames < 2)"
                                     " requestAnimationFrame(tick); }; requestAnimationFrame(tick); }"
                                     " return w.__tandrelHostFrames >= 2; })()";

    // Without the probe (another plug-in) there is nothing to wait for.
    bool pageLoaded = true;
    if (probe.isAvailable())
    {
        ask ("0"); // answered at once without an engine, by an engine once it runs

        const auto settled = runMessageLoopUntil ([&]
        {
            if (pageStarted && ! asking && ! noEngine && ! pageSettled)
                ask (documentLoaded ? framesDrawn : "document.readyState");
            return pageSettled || noEngine;
        }, loadLimit);

        pageLoaded = settled && ! noEngine;
        if (noEngine)
            std::cerr << "tandrel-host editor: the editor runs no web engine; the picture shows what it shows without a page" << std::endl;
        else if (! settled)
            std::cerr << "tandrel-host editor: the page did not load within " << loadLimit
                      << " s (--load-timeout); the picture shows what the editor shows by then" << std::endl;
    }

    runMessageLoopFor (seconds);

    const auto image = window.capture();
    probe.setTrace (nullptr);
    writePng (image, options.get ("--screenshot"));

    std::cout << "wrote " << juce::File::getCurrentWorkingDirectory().getChildFile (options.get ("--screenshot")).getFullPathName()
              << " (" << image.getWidth() << "x" << image.getHeight() << ", after " << audio.getBlocksProcessed()
              << " blocks of audio)" << std::endl;
    return pageLoaded ? 0 : exitPageNotLoaded;
}
} // namespace host
