#pragma once

#include <JuceHeader.h>
#include <tandrel_web.h>

#include <optional>

class TandrelAudioProcessor;

// The plug-in window: a web view showing the embedded page, bound to the parameters through
// relays, five native functions, and a 30 Hz "liveState" event for the live display.
class TandrelAudioProcessorEditor : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit TandrelAudioProcessorEditor (TandrelAudioProcessor&);
    ~TandrelAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // Serves the page's files from the embedded resource table, by the last segment of the path.
    std::optional<web::WebBrowserComponent::Resource> getResource (const juce::String& url);

private:
    void timerCallback() override;

    web::WebBrowserComponent::Options createWebViewOptions();
    juce::var getShapes() const;

    TandrelAudioProcessor& processorRef;

    web::WebSliderRelay mixRelay { "mix" };
    web::WebSliderRelay bandRelay { "band" };
    web::WebSliderRelay swingRelay { "swing" };
    web::WebSliderRelay nudgeRelay { "nudge" };
    web::WebComboBoxRelay rateRelay { "rate" };
    web::WebComboBoxRelay ratemodRelay { "ratemod" };
    web::WebComboBoxRelay curveRelay { "curve" };
    web::WebComboBoxRelay triggerRelay { "trigger" };
    web::WebToggleButtonRelay dynamicRelay { "dynamic" };
    tandrel::webview::WebEngineLibraries webEngineLibraries;
    tandrel::webview::BridgeProbe bridgeProbe;

    web::WebBrowserComponent webView;

    web::WebSliderParameterAttachment mixAttachment;
    web::WebSliderParameterAttachment bandAttachment;
    web::WebSliderParameterAttachment swingAttachment;
    web::WebSliderParameterAttachment nudgeAttachment;
    web::WebComboBoxParameterAttachment rateAttachment;
    web::WebComboBoxParameterAttachment ratemodAttachment;
    web::WebComboBoxParameterAttachment curveAttachment;
    web::WebComboBoxParameterAttachment triggerAttachment;
    web::WebToggleButtonParameterAttachment dynamicAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TandrelAudioProcessorEditor)
};
