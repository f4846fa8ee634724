#pragma once

#include <JuceHeader.h>

class TandrelAudioProcessor;

class TandrelAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit TandrelAudioProcessorEditor (TandrelAudioProcessor&);
    ~TandrelAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    TandrelAudioProcessor& processorRef;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TandrelAudioProcessorEditor)
};
