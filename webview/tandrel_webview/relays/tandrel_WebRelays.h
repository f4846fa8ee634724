#pragma once

namespace tandrel::webview
{

namespace detail
{
    /** What every relay shares: its event id and initialisation-data entry, and the web view it
        talks through once that has been built with the relay's options. */
    class WebRelayBase : public OptionsBuilder<WebBrowserComponent::Options>,
                         private WebViewLifetimeListener
    {
    public:
        WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options& initialOptions) override;

        /** Sends an object to the page's state object of this relay (dropped while no visible
            web view is attached). */
        void emitEvent (const juce::var& object);

    protected:
        WebRelayBase (juce::StringRef name, juce::StringRef eventIdPrefix, juce::StringRef initialisationDataKey);
        ~WebRelayBase() override;

        void emitValueChanged (const juce::var& value);

        /** A page event of this relay: an object with an "eventType" string. */
        virtual void handlePageEvent (const juce::String& eventType, const juce::var& event) = 0;
        virtual void requestInitialUpdate() = 0;

    private:
        void webViewConstructed (WebBrowserComponent*) override;
        void webViewDestructed (WebBrowserComponent*) override;
        void handleEvent (const juce::var& event);

        const juce::String name;
        const juce::Identifier identifier;
        const juce::String initialisationDataKey;
        WebBrowserComponent* browser = nullptr;

        JUCE_DECLARE_WEAK_REFERENCEABLE (WebRelayBase)
        JUCE_DECLARE_NON_COPYABLE (WebRelayBase)
    };
}

//==============================================================================
/** The native side of a slider on the page, which sends and receives its value in the
    parameter's own (denormalised) range. Page state: getSliderState (name). */
class WebSliderRelay : public detail::WebRelayBase
{
public:
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void sliderValueChanged (WebSliderRelay*) = 0;
        virtual void sliderDragStarted (WebSliderRelay*) = 0;
        virtual void sliderDragEnded (WebSliderRelay*) = 0;
        virtual void initialUpdateRequested (WebSliderRelay*) = 0;
    };

    explicit WebSliderRelay (juce::StringRef name);

    /** Stores the value and sends it to the page. */
    void setValue (float newValue);
    float getValue() const noexcept   { return value; }

    void addListener (Listener* l)      { listeners.add (l); }
    void removeListener (Listener* l)   { listeners.remove (l); }

private:
    void handlePageEvent (const juce::String& eventType, const juce::var& event) override;
    void requestInitialUpdate() override;

    float value = 0.0f;
    juce::ListenerList<Listener> listeners;
};

//==============================================================================
/** The native side of a toggle on the page, which sends and receives a boolean.
    Page state: getToggleState (name). */
class WebToggleButtonRelay : public detail::WebRelayBase
{
public:
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void toggleStateChanged (bool newState) = 0;
        virtual void initialUpdateRequested() = 0;
    };

    explicit WebToggleButtonRelay (juce::StringRef name);

    /** Sends the state to the page. */
    void setToggleState (bool newState);

    void addListener (Listener* l)      { listeners.add (l); }
    void removeListener (Listener* l)   { listeners.remove (l); }

private:
    void handlePageEvent (const juce::String& eventType, const juce::var& event) override;
    void requestInitialUpdate() override;

    juce::ListenerList<Listener> listeners;
};

//==============================================================================
/** The native side of a choice on the page, which sends and receives the choice as a
    normalised value, index / (number of choices - 1). Page state: getComboBoxState (name). */
class WebComboBoxRelay : public detail::WebRelayBase
{
public:
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void valueChanged (float newNormalisedValue) = 0;
        virtual void initialUpdateRequested() = 0;
    };

    explicit WebComboBoxRelay (juce::StringRef name);

    /** Sends the normalised value to the page. */
    void setValue (float newNormalisedValue);

    void addListener (Listener* l)      { listeners.add (l); }
    void removeListener (Listener* l)   { listeners.remove (l); }

private:
    void handlePageEvent (const juce::String& eventType, const juce::var& event) override;
    void requestInitialUpdate() override;

    juce::ListenerList<Listener> listeners;
};

} // namespace tandrel::webview
