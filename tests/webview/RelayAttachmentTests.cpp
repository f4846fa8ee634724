/*
 * Checks that slider, combo box and toggle relays, with their parameter attachments, carry a
 * processor's three parameters to a web page and back. The fixture builds the relays first, then a
 * web view that takes its options from them, then the attachments, and last a HostLog listening to
 * every parameter. The test backend's page records the events the web view emits and posts
 * messages as the page would. Tests compare the page's events as "eventId payloadJson" strings and
 * the host's log as ordered gesture and value entries. Both are drained by their take methods, so
 * each check sees only what happened since the last one.
 */
#include "TestHelpers.h"

#include <thread>

namespace tandrel::webview::test
{

namespace
{
    // Three parameters of different kinds, one per relay type: a float from -0.5 to 0.5 defaulting
    // to 0, a five-way choice defaulting to index 2, and a bool defaulting to false.
    struct Processor final : juce::AudioProcessor
    {
        Processor()
        {
            addParameter (nudge = new juce::AudioParameterFloat (juce::ParameterID { "nudge", 1 }, "Nudge",
                                                                 juce::NormalisableRange<float> (-0.5f, 0.5f), 0.0f));
            addParameter (rate = new juce::AudioParameterChoice (juce::ParameterID { "rate", 1 }, "Rate",
                                                                 juce::StringArray { "1/16", "1/8", "1/4", "1/2", "1/1" }, 2));
            addParameter (dynamic = new juce::AudioParameterBool (juce::ParameterID { "dynamic", 1 }, "Dynamic Mode", false));
        }

        using juce::AudioProcessor::processBlock;

        const juce::String getName() const override                      { return "test"; }
        void prepareToPlay (double, int) override                        {}
        void releaseResources() override                                 {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        double getTailLengthSeconds() const override                     { return 0.0; }
        bool acceptsMidi() const override                                { return false; }
        bool producesMidi() const override                               { return false; }
        juce::AudioProcessorEditor* createEditor() override              { return nullptr; }
        bool hasEditor() const override                                  { return false; }
        int getNumPrograms() override                                    { return 1; }
        int getCurrentProgram() override                                 { return 0; }
        void setCurrentProgram (int) override                            {}
        const juce::String getProgramName (int) override                 { return {}; }
        void changeProgramName (int, const juce::String&) override       {}
        void getStateInformation (juce::MemoryBlock&) override           {}
        void setStateInformation (const void*, int) override             {}

        juce::AudioParameterFloat* nudge = nullptr;
        juce::AudioParameterChoice* rate = nullptr;
        juce::AudioParameterBool* dynamic = nullptr;
    };

    /** What the host sees of its parameters: gestures and values, in order. */
    struct HostLog final : juce::AudioProcessorParameter::Listener
    {
        explicit HostLog (Processor& p) : processor (p)
        {
            for (auto* parameter : processor.getParameters())
                parameter->addListener (this);
        }

        ~HostLog() override
        {
            for (auto* parameter : processor.getParameters())
                parameter->removeListener (this);
        }

        // The listener is given the normalised value, so a float at 0.25 in the -0.5..0.5 range is
        // logged as 0.75.
        void parameterValueChanged (int index, float value) override
        {
            entries.add (processor.getParameters()[index]->getName (100) + " = " + juce::String (value));
        }

        void parameterGestureChanged (int index, bool starting) override
        {
            entries.add (processor.getParameters()[index]->getName (100) + (starting ? " begin" : " end"));
        }

        // Returns the entries logged since the previous call and empties the log.
        juce::StringArray take()   { auto e = entries; entries.clear(); return e; }

        Processor& processor;
        juce::StringArray entries;
    };

    /** Relays, web view and attachments, built in the order an editor builds them. */
    struct ControlsFixture : ::testing::Test
    {
        // Formats each event the page received since the last call as its event id, a space and
        // its payload as one-line JSON, the form the tests' expected strings use.
        juce::StringArray takeEvents()
        {
            juce::StringArray events;

            for (const auto& e : page->takeEvents())
                events.add (e.eventId + " " + toJson (e.payload));

            return events;
        }

        void fromPage (const juce::String& relayEventId, const juce::String& payloadJson)
        {
            page->postMessageFromPage (pageMessage (relayEventId, payloadJson));
        }

        Processor processor;
        TestWebViewBackend::Scope page;

        // Declared before webView because members initialise in declaration order and the web view
        // copies its options from these relays; the attachments below need both the processor's
        // parameters and the relays to exist already.
        WebSliderRelay nudgeRelay { "nudge" };
        WebComboBoxRelay rateRelay { "rate" };
        WebToggleButtonRelay dynamicRelay { "dynamic" };

        WebBrowserComponent webView { WebBrowserComponent::Options{}
                                          .withNativeIntegrationEnabled()
                                          .withOptionsFrom (nudgeRelay)
                                          .withOptionsFrom (rateRelay)
                                          .withOptionsFrom (dynamicRelay) };

        WebSliderParameterAttachment nudgeAttachment { *processor.nudge, nudgeRelay, nullptr };
        WebComboBoxParameterAttachment rateAttachment { *processor.rate, rateRelay, nullptr };
        WebToggleButtonParameterAttachment dynamicAttachment { *processor.dynamic, dynamicRelay, nullptr };

        // Declared last, so it starts listening only once the attachments are built.
        HostLog host { processor };
    };
}

//==============================================================================
TEST_F (ControlsFixture, PageRequestForInitialUpdateGetsPropertiesThenValue)
{
    // The attachments' own initial updates went out while the web view was not visible yet.
    EXPECT_TRUE (takeEvents().isEmpty());

    // Made visible first so that the answers to the requests below reach the page, rather than
    // being dropped like the attachments' initial updates.
    webView.setVisible (true);
    fromPage ("__juce__slidernudge", R"({"eventType":"requestInitialUpdate"})");
    fromPage ("__juce__comboBoxrate", R"({"eventType":"requestInitialUpdate"})");
    fromPage ("__juce__toggledynamic", R"({"eventType":"requestInitialUpdate"})");

    // Each relay answers with its properties and then its current value: the slider sends the real
    // value (0.0 within -0.5..0.5), the combo box the normalised index (index 2 of 0..4 is 0.5)
    // and the toggle a boolean.
    EXPECT_EQ (takeEvents(), juce::StringArray ({
        R"(__juce__slidernudge {"eventType": "propertiesChanged", "start": -0.5, "end": 0.5, "skew": 1.0, "name": "Nudge", "label": "", "numSteps": 2147483647, "interval": 0.0, "parameterIndex": 0})",
        R"(__juce__slidernudge {"eventType": "valueChanged", "value": 0.0})",
        R"(__juce__comboBoxrate {"eventType": "propertiesChanged", "name": "Rate", "parameterIndex": 1, "choices": ["1/16", "1/8", "1/4", "1/2", "1/1"]})",
        R"(__juce__comboBoxrate {"eventType": "valueChanged", "value": 0.5})",
        R"(__juce__toggledynamic {"eventType": "propertiesChanged", "name": "Dynamic Mode", "parameterIndex": 2})",
        R"(__juce__toggledynamic {"eventType": "valueChanged", "value": false})" }));

    // Answering the page's requests writes nothing to the parameters, so the host sees neither a
    // value nor a gesture.
    EXPECT_TRUE (host.take().isEmpty());
}

TEST_F (ControlsFixture, HostChangesReachThePageAsValueChanged)
{
    webView.setVisible (true);

    // A normalised 0.75 in -0.5..0.5 is -0.5 + 0.75 × 1.0 = 0.25, the real value the page receives
    // below.
    processor.nudge->setValueNotifyingHost (0.75f);
    // A normalised 1.0 selects the last choice, index 4, and the combo box passes the normalised
    // 1.0 on.
    processor.rate->setValueNotifyingHost (1.0f);
    processor.dynamic->setValueNotifyingHost (1.0f);

    EXPECT_EQ (takeEvents(), juce::StringArray ({
        R"(__juce__slidernudge {"eventType": "valueChanged", "value": 0.25})",
        R"(__juce__comboBoxrate {"eventType": "valueChanged", "value": 1.0})",
        R"(__juce__toggledynamic {"eventType": "valueChanged", "value": true})" }));

    // Automation from another thread arrives on the message thread.
    std::thread ([this] { processor.rate->setValueNotifyingHost (0.25f); }).join();
    // Pumps the message loop until the backend has evaluated a fourth script, one more than the
    // three events taken above; a normalised 0.25 is index 1 of the five choices.
    EXPECT_TRUE (pumpMessagesUntil ([this] { return page->getEvaluatedScripts().size() == 4; }));
    EXPECT_EQ (takeEvents(), juce::StringArray ({ R"(__juce__comboBoxrate {"eventType": "valueChanged", "value": 0.25})" }));
}

TEST_F (ControlsFixture, PageChangesReachTheHostWithGesturesAndEchoBack)
{
    webView.setVisible (true);

    // A slider drag: the gesture comes from the page's drag events; a value that changes
    // nothing is neither written nor echoed.
    fromPage ("__juce__slidernudge", R"({"eventType":"sliderDragStarted"})");
    // The page sends the slider's real value; (0.25 + 0.5) / 1.0 = 0.75 normalised is what the
    // host log records.
    fromPage ("__juce__slidernudge", R"({"eventType":"valueChanged","value":0.25})");
    fromPage ("__juce__slidernudge", R"({"eventType":"valueChanged","value":0.25})");
    fromPage ("__juce__slidernudge", R"({"eventType":"sliderDragEnded"})");

    EXPECT_EQ (host.take(), juce::StringArray ({ "Nudge begin", "Nudge = 0.75", "Nudge end" }));
    // There is only one echo, for the first write, and it carries the real value 0.25 again.
    EXPECT_EQ (takeEvents(), juce::StringArray ({ R"(__juce__slidernudge {"eventType": "valueChanged", "value": 0.25})" }));

    // Choices and toggles change as one complete gesture each; the page gets the snapped value.
    fromPage ("__juce__comboBoxrate", R"({"eventType":"valueChanged","value":0.7})");
    fromPage ("__juce__toggledynamic", R"({"eventType":"valueChanged","value":true})");

    // 0.7 over four steps is 2.8, which snaps to index 3, normalised 0.75; the toggle's true is
    // logged as the normalised value 1.
    EXPECT_EQ (host.take(), juce::StringArray ({ "Rate begin", "Rate = 0.75", "Rate end",
                                                 "Dynamic Mode begin", "Dynamic Mode = 1", "Dynamic Mode end" }));
    EXPECT_EQ (takeEvents(), juce::StringArray ({
        R"(__juce__comboBoxrate {"eventType": "valueChanged", "value": 0.75})",
        R"(__juce__toggledynamic {"eventType": "valueChanged", "value": true})" }));
    // Index 3 is the fourth choice, "1/2".
    EXPECT_EQ (processor.rate->getIndex(), 3);
    EXPECT_TRUE (processor.dynamic->get());

    // Values of the wrong type are ignored.
    fromPage ("__juce__toggledynamic", R"({"eventType":"valueChanged","value":0})");
    fromPage ("__juce__slidernudge", R"({"eventType":"valueChanged","value":true})");
    fromPage ("__juce__slidernudge", R"({"eventType":"valueChanged"})");
    fromPage ("__juce__comboBoxrate", R"({"eventType":"valueChanged","value":"0"})");
    // A message with no eventType is ignored as well.
    fromPage ("__juce__comboBoxrate", R"({"value":0})");

    // None of these messages reaches the host or brings an echo to the page.
    EXPECT_TRUE (host.take().isEmpty());
    EXPECT_TRUE (takeEvents().isEmpty());
}

TEST (Relays, OutliveTheirWebView)
{
    Processor processor;
    TestWebViewBackend::Scope page;
    // The relay is declared before the web view, so the web view can be destroyed while the relay
    // stays.
    WebSliderRelay relay { "nudge" };

    auto webView = std::make_unique<WebBrowserComponent> (WebBrowserComponent::Options{}.withOptionsFrom (relay));
    webView->setVisible (true);
    // The attachment is made after the web view is visible, so its own initial update reaches the
    // page as two events: properties, then value.
    WebSliderParameterAttachment attachment { *processor.nudge, relay };
    EXPECT_EQ (page->takeEvents().size(), 2u);

    // Destroys the web view while the relay and the attachment remain.
    webView.reset();

    processor.nudge->setValueNotifyingHost (1.0f);
    // The host's normalised 1.0 still reaches the relay, which holds the real value 0.5, the top
    // of the range.
    EXPECT_FLOAT_EQ (relay.getValue(), 0.5f);
}

} // namespace tandrel::webview::test
