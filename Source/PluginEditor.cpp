#include "PluginEditor.h"
#include "PluginProcessor.h"

TandrelAudioProcessorEditor::TandrelAudioProcessorEditor (TandrelAudioProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    setResizable (true, true);
    setResizeLimits (520, 252, 1600, 780);
    setSize (960, 464);
}

TandrelAudioProcessorEditor::~TandrelAudioProcessorEditor() = default;

void TandrelAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xfffef6f4));
}

void TandrelAudioProcessorEditor::resized() {}
