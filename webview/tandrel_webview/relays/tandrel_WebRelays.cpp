/*
 * Native ends of page controls: each relay owns an event id made of a fixed prefix plus its name,
 * and publishes the name under an initialisation-data key. Through WebRelayBase it receives page
 * events for that id and sends objects back on it. buildOptions must be applied to the browser's
 * options so the relay learns about the web view. Until then, and after that web view is gone,
 * outgoing events are dropped. Page events are objects whose "eventType" string picks the handler
 * in each subclass, and each subclass fans them out to its listeners.
 */
namespace tandrel::webview
{

namespace
{
    // Accepts any numeric var kind; bools and numeric strings are not numbers here.
    bool isNumber (const juce::var& v)
    {
        return v.isInt() || v.isInt64() || v.isDouble();
    }

    const juce::String valueChangedType       { "valueChanged" };
    const juce::String initialUpdateType      { "requestInitialUpdate" };
    const juce::String sliderDragStartedType  { "sliderDragStarted" };
    const juce::String sliderDragEndedType    { "sliderDragEnded" };
}

namespace detail
{
    // For example, prefix "__juce__slider" and name "gain" give the id "__juce__slidergain".
    WebRelayBase::WebRelayBase (juce::StringRef nameIn, juce::StringRef eventIdPrefix, juce::StringRef initialisationDataKeyIn)
        : name (nameIn),
          identifier (juce::String (eventIdPrefix) + name),
          initialisationDataKey (initialisationDataKeyIn)
    {
    }

    WebRelayBase::~WebRelayBase() = default;

    WebBrowserComponent::Options WebRelayBase::buildOptions (const WebBrowserComponent::Options& initialOptions)
    {
        // The weak reference drops page events that arrive after the relay is destroyed.
        // Registering as a lifetime listener is what sets and clears browser.
        return initialOptions
            .withEventListener (identifier, [self = juce::WeakReference<WebRelayBase> (this)] (juce::var event)
            {
                if (auto* relay = self.get())
                    relay->handleEvent (event);
            })
            .withInitialisationData (initialisationDataKey, name)
            .withWebViewLifetimeListener (this);
    }

    void WebRelayBase::emitEvent (const juce::var& object)
    {
        // Only a visible browser receives the event; the call does nothing in any other case.
        if (browser != nullptr)
            browser->emitEventIfBrowserIsVisible (identifier, object);
    }

    void WebRelayBase::emitValueChanged (const juce::var& value)
    {
        // The var takes shared ownership of the new object.
        auto object = new juce::DynamicObject();
        object->setProperty ("eventType", valueChangedType);
        object->setProperty ("value", value);
        emitEvent (juce::var (object));
    }

    void WebRelayBase::webViewConstructed (WebBrowserComponent* newBrowser)
    {
        browser = newBrowser;
        // A new web view knows nothing yet, so the listeners resend the properties and the current
        // value.
        requestInitialUpdate();
    }

    void WebRelayBase::webViewDestructed (WebBrowserComponent* oldBrowser)
    {
        // Clears only when it is the same browser, so the end of an older web view cannot detach a
        // newer one.
        if (browser == oldBrowser)
            browser = nullptr;
    }

    void WebRelayBase::handleEvent (const juce::var& event)
    {
        if (auto* object = event.getDynamicObject())
        {
            const auto eventType = object->getProperty ("eventType");

            // Events that are not objects, or whose eventType is not a string, are ignored.
            if (eventType.isString())
                handlePageEvent (eventType.toString(), event);
        }
    }
}

//==============================================================================
WebSliderRelay::WebSliderRelay (juce::StringRef nameIn)
    : WebRelayBase (nameIn, "__juce__slider", "__juce__sliders")
{
}

void WebSliderRelay::setValue (float newValue)
{
    value = newValue;
    emitValueChanged (value);
}

void WebSliderRelay::handlePageEvent (const juce::String& eventType, const juce::var& event)
{
    if (eventType == valueChangedType)
    {
        const auto newValue = event["value"];

        if (! isNumber (newValue))
            return;

        // The page sends doubles; the comparison is made in float, the parameter's own type.
        const auto f = static_cast<float> (static_cast<double> (newValue));

        // Drops the echo of a value this relay has just sent through setValue.
        if (juce::approximatelyEqual (f, value))
            return;

        // Stored before notifying, because listeners read the value back through getValue.
        value = f;
        listeners.call ([this] (Listener& l) { l.sliderValueChanged (this); });
    }
    else if (eventType == sliderDragStartedType)
    {
        listeners.call ([this] (Listener& l) { l.sliderDragStarted (this); });
    }
    else if (eventType == sliderDragEndedType)
    {
        listeners.call ([this] (Listener& l) { l.sliderDragEnded (this); });
    }
    else if (eventType == initialUpdateType)
    {
        requestInitialUpdate();
    }
}

void WebSliderRelay::requestInitialUpdate()
{
    listeners.call ([this] (Listener& l) { l.initialUpdateRequested (this); });
}

//==============================================================================
WebToggleButtonRelay::WebToggleButtonRelay (juce::StringRef nameIn)
    : WebRelayBase (nameIn, "__juce__toggle", "__juce__toggles")
{
}

void WebToggleButtonRelay::setToggleState (bool newState)
{
    emitValueChanged (newState);
}

void WebToggleButtonRelay::handlePageEvent (const juce::String& eventType, const juce::var& event)
{
    if (eventType == valueChangedType)
    {
        const auto newState = event["value"];

        // Only a real boolean is accepted; 1 or "true" is ignored.
        if (newState.isBool())
            listeners.call ([&] (Listener& l) { l.toggleStateChanged (static_cast<bool> (newState)); });
    }
    else if (eventType == initialUpdateType)
    {
        requestInitialUpdate();
    }
}

void WebToggleButtonRelay::requestInitialUpdate()
{
    listeners.call ([] (Listener& l) { l.initialUpdateRequested(); });
}

//==============================================================================
WebComboBoxRelay::WebComboBoxRelay (juce::StringRef nameIn)
    : WebRelayBase (nameIn, "__juce__comboBox", "__juce__comboBoxes")
{
}

void WebComboBoxRelay::setValue (float newNormalisedValue)
{
    emitValueChanged (newNormalisedValue);
}

void WebComboBoxRelay::handlePageEvent (const juce::String& eventType, const juce::var& event)
{
    if (eventType == valueChangedType)
    {
        const auto newValue = event["value"];

        // There is no stored value to compare against, so every numeric value, even a repeat,
        // reaches the listeners.
        if (isNumber (newValue))
            listeners.call ([&] (Listener& l) { l.valueChanged (static_cast<float> (static_cast<double> (newValue))); });
    }
    else if (eventType == initialUpdateType)
    {
        requestInitialUpdate();
    }
}

void WebComboBoxRelay::requestInitialUpdate()
{
    listeners.call ([] (Listener& l) { l.initialUpdateRequested(); });
}

} // namespace tandrel::webview
