#pragma once

namespace tandrel::webview
{

/**
    Keeps a parameter and a page slider in step both ways.

    To the page: on construction and whenever the page asks, "propertiesChanged" (start, end,
    skew, name, label, numSteps, interval, parameterIndex) and then the value; afterwards every
    parameter change as "valueChanged" with the denormalised value.
    From the page: "valueChanged" sets the parameter within the gesture that the page's
    "sliderDragStarted" and "sliderDragEnded" begin and end.
*/
class WebSliderParameterAttachment : private WebSliderRelay::Listener
{
public:
    WebSliderParameterAttachment (juce::RangedAudioParameter& parameter,
                                  WebSliderRelay& relay,
                                  juce::UndoManager* undoManager = nullptr);
    ~WebSliderParameterAttachment() override;

    /** Sends the properties and the current value to the page. */
    void sendInitialUpdate();

private:
    void sliderValueChanged (WebSliderRelay*) override;
    void sliderDragStarted (WebSliderRelay*) override;
    void sliderDragEnded (WebSliderRelay*) override;
    void initialUpdateRequested (WebSliderRelay*) override;
    void parameterChanged (float newDenormalisedValue);

    juce::RangedAudioParameter& parameter;
    WebSliderRelay& relay;
    juce::ParameterAttachment attachment;

    JUCE_DECLARE_NON_COPYABLE (WebSliderParameterAttachment)
};

//==============================================================================
/**
    Keeps a parameter and a page toggle in step both ways: the page gets "propertiesChanged"
    (name, parameterIndex) and the state as a boolean (denormalised value >= 0.5); a boolean from
    the page sets the parameter to 1 or 0 as one complete gesture.
*/
class WebToggleButtonParameterAttachment : private WebToggleButtonRelay::Listener
{
public:
    WebToggleButtonParameterAttachment (juce::RangedAudioParameter& parameter,
                                        WebToggleButtonRelay& relay,
                                        juce::UndoManager* undoManager = nullptr);
    ~WebToggleButtonParameterAttachment() override;

    void sendInitialUpdate();

private:
    void toggleStateChanged (bool newState) override;
    void initialUpdateRequested() override;
    void parameterChanged (float newDenormalisedValue);

    juce::RangedAudioParameter& parameter;
    WebToggleButtonRelay& relay;
    juce::ParameterAttachment attachment;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonParameterAttachment)
};

//==============================================================================
/**
    Keeps a parameter and a page choice in step both ways: the page gets "propertiesChanged"
    (name, parameterIndex, choices) and the value normalised; a normalised value from the page
    sets the parameter (snapped to a legal value) as one complete gesture.
*/
class WebComboBoxParameterAttachment : private WebComboBoxRelay::Listener
{
public:
    WebComboBoxParameterAttachment (juce::RangedAudioParameter& parameter,
                                    WebComboBoxRelay& relay,
                                    juce::UndoManager* undoManager = nullptr);
    ~WebComboBoxParameterAttachment() override;

    void sendInitialUpdate();

private:
    void valueChanged (float newNormalisedValue) override;
    void initialUpdateRequested() override;
    void parameterChanged (float newDenormalisedValue);

    juce::RangedAudioParameter& parameter;
    WebComboBoxRelay& relay;
    juce::ParameterAttachment attachment;

    JUCE_DECLARE_NON_COPYABLE (WebComboBoxParameterAttachment)
};

} // namespace tandrel::webview
