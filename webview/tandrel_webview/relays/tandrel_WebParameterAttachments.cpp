/*
 * Ties host parameters to page controls through the relays: each attachment registers as its
 * relay's listener, and a juce::ParameterAttachment carries values between the parameter and the
 * relay in both directions. Page edits reach the parameter through the relay's listener callbacks.
 * Parameter changes come back through the attachment's callback into parameterChanged, which
 * pushes them to the page. sendInitialUpdate always emits the "propertiesChanged" object before
 * asking the attachment for the current value, so the page knows the range or choices before the
 * first value arrives. It runs on construction and again whenever the relay asks for an initial
 * update.
 */
namespace tandrel::webview
{

namespace
{
    // Shared start of the toggle and choice property objects; the name is capped at 100
    // characters.
    juce::DynamicObject::Ptr makePropertiesChanged (const juce::RangedAudioParameter& parameter)
    {
        juce::DynamicObject::Ptr object = new juce::DynamicObject();
        object->setProperty ("eventType", "propertiesChanged");
        object->setProperty ("name", parameter.getName (100));
        return object;
    }
}

//==============================================================================
WebSliderParameterAttachment::WebSliderParameterAttachment (juce::RangedAudioParameter& parameterIn,
                                                            WebSliderRelay& relayIn,
                                                            juce::UndoManager* undoManager)
    : parameter (parameterIn),
      relay (relayIn),
      attachment (parameterIn, [this] (float v) { parameterChanged (v); }, undoManager)
{
    // Registering before sendInitialUpdate lets a page request that arrives from now on reach this
    // attachment.
    relay.addListener (this);
    sendInitialUpdate();
}

WebSliderParameterAttachment::~WebSliderParameterAttachment()
{
    // Unregisters so the relay never calls back into a destroyed attachment.
    relay.removeListener (this);
}

void WebSliderParameterAttachment::sendInitialUpdate()
{
    const auto& range = parameter.getNormalisableRange();
    // Steps are the number of legal values, counting both ends: a range of 0 to 10 with interval
    // 0.5 gives 20 + 1 = 21. An interval of 0 means continuous, which is sent as the largest int.
    const auto numSteps = range.interval > 0.0f ? static_cast<int> ((range.end - range.start) / range.interval) + 1
                                                : std::numeric_limits<int>::max();

    // Key order as the page's slider state expects it.
    juce::DynamicObject::Ptr object = new juce::DynamicObject();
    object->setProperty ("eventType", "propertiesChanged");
    object->setProperty ("start", range.start);
    object->setProperty ("end", range.end);
    object->setProperty ("skew", range.skew);
    object->setProperty ("name", parameter.getName (100));
    object->setProperty ("label", parameter.getLabel());
    object->setProperty ("numSteps", numSteps);
    object->setProperty ("interval", range.interval);
    object->setProperty ("parameterIndex", parameter.getParameterIndex());
    relay.emitEvent (juce::var (object.get()));

    // Calls parameterChanged with the current value, which reaches the page as "valueChanged"
    // after the properties.
    attachment.sendInitialUpdate();
}

void WebSliderParameterAttachment::parameterChanged (float newDenormalisedValue)
{
    // The relay stores this value as well, so when the page echoes it back, the
    // approximately-equal check drops the echo instead of setting the parameter again.
    relay.setValue (newDenormalisedValue);
}

void WebSliderParameterAttachment::sliderValueChanged (WebSliderRelay*)
{
    // Runs inside the gesture that sliderDragStarted opened; the relay has already stored the
    // page's value, so getValue returns it.
    attachment.setValueAsPartOfGesture (relay.getValue());
}

void WebSliderParameterAttachment::sliderDragStarted (WebSliderRelay*)     { attachment.beginGesture(); }
void WebSliderParameterAttachment::sliderDragEnded (WebSliderRelay*)       { attachment.endGesture(); }
void WebSliderParameterAttachment::initialUpdateRequested (WebSliderRelay*) { sendInitialUpdate(); }

//==============================================================================
WebToggleButtonParameterAttachment::WebToggleButtonParameterAttachment (juce::RangedAudioParameter& parameterIn,
                                                                        WebToggleButtonRelay& relayIn,
                                                                        juce::UndoManager* undoManager)
    : parameter (parameterIn),
      relay (relayIn),
      attachment (parameterIn, [this] (float v) { parameterChanged (v); }, undoManager)
{
    relay.addListener (this);
    sendInitialUpdate();
}

WebToggleButtonParameterAttachment::~WebToggleButtonParameterAttachment()
{
    relay.removeListener (this);
}

void WebToggleButtonParameterAttachment::sendInitialUpdate()
{
    auto object = makePropertiesChanged (parameter);
    object->setProperty ("parameterIndex", parameter.getParameterIndex());
    relay.emitEvent (juce::var (object.get()));

    attachment.sendInitialUpdate();
}

void WebToggleButtonParameterAttachment::parameterChanged (float newDenormalisedValue)
{
    // Any denormalised value of 0.5 or more shows as on.
    relay.setToggleState (newDenormalisedValue >= 0.5f);
}

void WebToggleButtonParameterAttachment::toggleStateChanged (bool newState)
{
    // A toggle has no drag, so each change is its own begin, set and end.
    attachment.setValueAsCompleteGesture (newState ? 1.0f : 0.0f);
}

void WebToggleButtonParameterAttachment::initialUpdateRequested()   { sendInitialUpdate(); }

//==============================================================================
WebComboBoxParameterAttachment::WebComboBoxParameterAttachment (juce::RangedAudioParameter& parameterIn,
                                                                WebComboBoxRelay& relayIn,
                                                                juce::UndoManager* undoManager)
    : parameter (parameterIn),
      relay (relayIn),
      attachment (parameterIn, [this] (float v) { parameterChanged (v); }, undoManager)
{
    relay.addListener (this);
    sendInitialUpdate();
}

WebComboBoxParameterAttachment::~WebComboBoxParameterAttachment()
{
    relay.removeListener (this);
}

void WebComboBoxParameterAttachment::sendInitialUpdate()
{
    juce::Array<juce::var> choices;

    // Only a choice parameter provides choice texts; any other parameter sends an empty array.
    if (auto* choiceParameter = dynamic_cast<juce::AudioParameterChoice*> (&parameter))
        for (const auto& choice : choiceParameter->choices)
            choices.add (choice);

    auto object = makePropertiesChanged (parameter);
    object->setProperty ("parameterIndex", parameter.getParameterIndex());
    object->setProperty ("choices", choices);
    relay.emitEvent (juce::var (object.get()));

    attachment.sendInitialUpdate();
}

void WebComboBoxParameterAttachment::parameterChanged (float newDenormalisedValue)
{
    // The page works in 0 to 1. With three choices, index 2 converts to 1.0 and index 1 to 0.5.
    relay.setValue (parameter.convertTo0to1 (newDenormalisedValue));
}

void WebComboBoxParameterAttachment::valueChanged (float newNormalisedValue)
{
    // Converting back through the parameter's range maps 0.5 with three choices to index 1.
    attachment.setValueAsCompleteGesture (parameter.convertFrom0to1 (newNormalisedValue));
}

void WebComboBoxParameterAttachment::initialUpdateRequested()   { sendInitialUpdate(); }

} // namespace tandrel::webview
