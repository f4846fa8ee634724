/*
 * Tests that save and restore the processor's state and exercise the SafeJson reader it relies on.
 * Each state test builds a block in one of three ways: saving a processor, editing the saved XML
 * and re-serialising it with copyXmlToBinary, or passing hand-written text through wrap. It then
 * restores the block into an instance and checks what came back: raw parameter values, the
 * published custom table and its step flag, the curve text, and a re-save compared byte for byte.
 * Every test makes its own processors, so no state carries from one test to the next; the helpers
 * below are shared.
 */
#include "../common/CurveArgs.h"
#include "PluginProcessor.h"
#include "../common/Parameters.h"
#include "../common/StateBlock.h"
#include "SafeJson.h"
#include "AudioThreadWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
// Fills a fresh block with getStateInformation; the tests compare two such blocks with ==, which
// compares their whole serialized bytes.
juce::MemoryBlock save (TandrelAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block;
}

// An empty block reaches setStateInformation with a size of 0.
void restore (TandrelAudioProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation (block.getData(), (int) block.getSize());
}

// Gives the processor a state whose text is written by hand, so a test can feed it documents that
// JUCE's own XML writer would never produce.
juce::MemoryBlock wrap (const juce::String& text) { return wrapStateText (text); }

// Reads a block the way JUCE does and returns null for a block it cannot read; callers that
// dereference the result only pass blocks the processor saved.
std::unique_ptr<juce::XmlElement> documentOf (const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}


// Sets a parameter by its plain, unnormalised value.
void setPlain (TandrelAudioProcessor& p, const char* id, float value) { setPlainValue (p.apvts, id, value); }

// Reads the raw value the processor uses, not the normalised one, so a NaN a host has set shows up
// here.
float plain (const TandrelAudioProcessor& p, const char* id) { return p.apvts.getRawParameterValue (id)->load(); }

// The twelve parameter ids; several tests expect exactly twelve children in a save, so adding a
// parameter means changing those counts too.
const char* const kIds[] { "mix", "depth", "smooth", "rate", "ratemod", "swing",
                           "nudge", "curve", "band", "dynamic", "trigger", "lookahead" };

// A processor far from its defaults, with a step curve drawn.
void makeNonDefault (TandrelAudioProcessor& p)
{
    setPlain (p, "mix", 0.3f);
    setPlain (p, "depth", 0.8f);
    setPlain (p, "smooth", 0.55f);
    setPlain (p, "rate", 4.0f);
    setPlain (p, "ratemod", 2.0f);
    setPlain (p, "swing", 0.25f);
    setPlain (p, "nudge", -0.2f);
    setPlain (p, "curve", 6.0f);
    setPlain (p, "band", 0.4f);
    setPlain (p, "dynamic", 1.0f);
    setPlain (p, "trigger", 1.0f);
    setPlain (p, "lookahead", 7.3f);
    p.setCustomCurve (json ("[[0, 0.25], [0.5, 1], [0.75, 0]]"), interp ("step"));
}

// Exactly depth levels of empty arrays; depth 3 gives "[[[]]]", which is 2 × depth characters.
std::string deepArray (int depth) { return std::string ((size_t) depth, '[') + std::string ((size_t) depth, ']'); }
} // namespace

// No root attributes means a fresh instance writes no customCurve attribute, and each value is the
// parameter's default converted from 0..1 to its plain range.
TEST (State, NewInstanceSavesTwelveParametersAndNoCurve)
{
    TandrelAudioProcessor p;
    const auto block = save (p);

    const auto xml = documentOf (block);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PARAMS");
    EXPECT_EQ (xml->getNumAttributes(), 0);
    EXPECT_EQ (xml->getNumChildElements(), 12);

    for (const auto* id : kIds)
    {
        const auto* child = xml->getChildByAttribute ("id", id);
        ASSERT_NE (child, nullptr) << id;
        EXPECT_EQ (child->getTagName(), "PARAM");
        EXPECT_FLOAT_EQ ((float) child->getDoubleAttribute ("value", -99.0),
                         p.apvts.getParameter (id)->convertFrom0to1 (p.apvts.getParameter (id)->getDefaultValue()))
            << id;
    }
}

TEST (State, RestoresIntoAFreshInstance)
{
    // step is the isStep() expected after the restore, and interpWritten is the interp that
    // getCustomCurve must report; the third case shows that a missing interp is written back as
    // smooth.
    struct Case { const char* name; const char* curve; bool step; const char* interpWritten; };
    const Case cases[] {
        { "step curve", R"({"nodes": [[0, 0.25], [0.5, 1], [0.75, 0]], "interp": "step"})", true, "step" },
        { "smooth curve", R"({"nodes": [[0, 0.25], [0.5, 1], [0.75, 0]], "interp": "smooth"})", false, "smooth" },
        { "curve without interp", R"({"nodes": [[0, 0.25], [0.5, 1], [0.75, 0]]})", false, "smooth" },
        { "object nodes out of range", R"({"nodes": [{"x": 0.9, "y": 2}, {"x": -1, "y": 0.5}], "interp": "step"})", true, "step" },
    };

    for (const auto& c : cases)
    {
        TandrelAudioProcessor source;
        makeNonDefault (source);
        // The source selects program 4 and the target program 2, so the final check can show that
        // the program index does not travel with the state.
        source.setCurrentProgram (4);
        auto document = documentOf (save (source));
        // Only the curve attribute is replaced; the parameter children come from the source's own
        // save.
        document->setAttribute ("customCurve", c.curve);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*document, block);

        TandrelAudioProcessor restored;
        restored.setCurrentProgram (2);
        restore (restored, block);

        for (const auto* id : kIds)
            EXPECT_EQ (plain (restored, id), plain (source, id)) << c.name << ": " << id;
        EXPECT_EQ (restored.getCurrentProgram(), 2) << c.name << ": the program is not part of the state";

        // The stored curve was rebuilt: same table and kind as setCustomCurve makes from it.
        const auto parsed = json (c.curve);
        TandrelAudioProcessor reference;
        // The parsed object goes in as the second argument, carrying its own interp key or none,
        // so the reference is built exactly as setCustomCurve would build it from this text.
        reference.setCustomCurve (parsed["nodes"], parsed);
        ASSERT_NE (restored.customTable().published(), nullptr) << c.name;
        // The two tables are compared element by element across all tableSize entries.
        EXPECT_TRUE (std::equal (reference.customTable().published(),
                                 reference.customTable().published() + CurveLibrary::tableSize,
                                 restored.customTable().published()))
            << c.name;
        EXPECT_EQ (restored.customTable().isStep(), c.step) << c.name;

        // The text is rewritten with the nodes as read and the mode decided.
        const auto curve = restored.getCustomCurve();
        // The nodes come back as they were read, including the out-of-range object nodes of the
        // fourth case, which are not rewritten.
        EXPECT_EQ (juce::JSON::toString (curve["nodes"], true), juce::JSON::toString (parsed["nodes"], true)) << c.name;
        EXPECT_EQ (curve["interp"].toString(), c.interpWritten) << c.name;
    }
}

// Every block below must leave three things unchanged: the saved bytes, the identity of the
// published table pointer (so no new table was published) and the step flag.
TEST (State, UnreadableBlocksChangeNothing)
{
    TandrelAudioProcessor p;
    makeNonDefault (p);
    const auto before = save (p);
    const auto* table = p.customTable().published();

    TandrelAudioProcessor other;
    const auto defaults = save (other);

    std::vector<std::pair<juce::String, juce::MemoryBlock>> blocks;
    blocks.push_back ({ "empty", {} });
    // Keeps the first 8 bytes of a real save, which is no more than its header with no text after
    // it.
    blocks.push_back ({ "eight bytes", juce::MemoryBlock (defaults.getData(), 8) });
    // The literal is 44 bytes long: the XML text with no header and no terminator.
    blocks.push_back ({ "plain XML", juce::MemoryBlock (R"(<PARAMS><PARAM id="mix" value="0"/></PARAMS>)", 44) });
    blocks.push_back ({ "no text", wrap ({}) });

    // Cut short anywhere: JUCE alone would read most of these as a root without its children.
    for (size_t n = 9; n < defaults.getSize(); ++n)
        blocks.push_back ({ "first " + juce::String ((int) n) + " bytes", juce::MemoryBlock (defaults.getData(), n) });

    auto longer = defaults;
    // The block now holds one byte more than its header declares.
    longer.append ("x", 1);
    blocks.push_back ({ "a byte more than declared", longer });

    // Flipping the lowest bit of the first byte spoils the header's magic number.
    blocks.push_back ({ "wrong magic", [&] { auto b = defaults; static_cast<char*> (b.getData())[0] ^= 1; return b; }() });
    blocks.push_back ({ "self-referring entity",
                        wrap (R"(<!DOCTYPE PARAMS [<!ENTITY a "&a;">]><PARAMS x="&a;"><PARAM id="mix" value="0"/></PARAMS>)") });
    blocks.push_back ({ "text with a stray ampersand", wrap (R"(<PARAMS><PARAM id="mix" value="0"/>a & b</PARAMS>)") });
    blocks.push_back ({ "text between elements", wrap (R"(<PARAMS>note<PARAM id="mix" value="0"/></PARAMS>)") });
    blocks.push_back ({ "a processing instruction before text",
                        wrap (R"(<PARAMS><PARAM id="mix" value="0"/><?pi x?>text</PARAMS>)") });
    blocks.push_back ({ "a tag JUCE would end early", wrap (R"(<PARAMS><PARAM id=]mix" value="0"/></PARAMS>)") });
    blocks.push_back ({ "'<' in a value", wrap (R"(<PARAMS><PARAM id="mix" value="<0"/></PARAMS>)") });
    blocks.push_back ({ "an unknown entity", wrap (R"(<PARAMS a="&nope;"><PARAM id="mix" value="0"/></PARAMS>)") });
    blocks.push_back ({ "mismatched tags", wrap (R"(<PARAMS><PARAM id="mix" value="0"></PARAMX></PARAMS>)") });
    blocks.push_back ({ "two roots", wrap (R"(<PARAMS/><PARAMS><PARAM id="mix" value="0"/></PARAMS>)") });
    blocks.push_back ({ "an attribute given twice", wrap (R"(<PARAMS><PARAM id="mix" value="0.5" value="0"/></PARAMS>)") });
    blocks.push_back ({ "comment", wrap (R"(<PARAMS><!-- note --><PARAM id="mix" value="0"/></PARAMS>)") });

    // A UTF-8 lead byte just before the end: JUCE's character walk would step over the terminator.
    const auto malformed = [] (const char* bytes)
    {
        const auto size = std::strlen (bytes);
        juce::MemoryOutputStream out;
        out.writeInt (0x21324356);
        out.writeInt ((int) size);
        out.write (bytes, size);
        out.writeByte (0);
        return out.getMemoryBlock();
    };
    // 0xf0 opens a four-byte UTF-8 sequence, and the bytes that follow it cannot complete that
    // sequence.
    blocks.push_back ({ "malformed UTF-8 in a value", malformed ("<PARAMS><PARAM id=\"mix\" value=\"0\xf0\"/></PARAMS>") });
    blocks.push_back ({ "malformed UTF-8 at the end", malformed ("<PARAMS><PARAM id=\"mix\" value=\"0\"/></PARAMS>\xf0") });
    // Two hundred thousand unclosed levels, far past any nesting the reader accepts.
    blocks.push_back ({ "elements nested deeply",
                        wrap ("<PARAMS>" + juce::String::repeatedString ("<a>", 200000) + "</PARAMS>") });
    // Seventeen levels counting the root are refused, while the four levels in
    // PlainDocumentsWrittenOtherwiseAreRead are read.
    blocks.push_back ({ "seventeen levels",
                        wrap (R"(<PARAMS><PARAM id="mix" value="0"/>)" + juce::String::repeatedString ("<a>", 16)
                              + juce::String::repeatedString ("</a>", 16) + "</PARAMS>") });

    // Every block goes into the same instance; because each one must leave it unchanged, before
    // stays the expected save for all of them.
    for (const auto& [name, block] : blocks)
    {
        restore (p, block);
        EXPECT_EQ (save (p), before) << name;
        EXPECT_EQ (p.customTable().published(), table) << name;
        EXPECT_TRUE (p.customTable().isStep()) << name;
    }
}

TEST (State, PlainDocumentsWrittenOtherwiseAreRead)
{
    // '>' and "/>" inside attribute values, single quotes, entities, a declaration, whitespace
    // between the elements and nesting within the limit.
    TandrelAudioProcessor p;
    // Also covers an id given through a character reference, which must decode to depth as the
    // second assertion shows, and an element that lists value before id.
    restore (p, wrap ("<?xml version=\"1.0\"?>\n<PARAMS note=\"a/>b>c &amp; d\" other='say \"&#233;\"'>\r\n"
                      "  <PARAM id=\"mix\" value='0.25'/>\n  <PARAM value=\"0.5\" id=\"d&#101;pth\"/>\n"
                      "  <extra><a><b/></a></extra>\n</PARAMS>\n"));
    EXPECT_FLOAT_EQ (plain (p, "mix"), 0.25f);
    EXPECT_FLOAT_EQ (plain (p, "depth"), 0.5f);
}

// Attribute values are decoded as JUCE's own parser decodes them: the curve each value makes is
// the one JUCE's reading of the document makes.
TEST (State, AttributeValuesAreDecodedAsJuceDecodesThem)
{
    // Each entry is a complete attribute value with its own quotes, spliced raw into the document.
    // The expected curve comes from JUCE's own reading of that document rather than from decoded
    // text fixed here.
    const char* const values[] {
        R"("{&quot;nodes&quot;: [&#10;  [0.5, &#x31;], [0, 0]&#10;], &quot;interp&quot;: &quot;st&#101;p&quot;, &quot;n&quot;: &quot;&amp; &lt;&gt; &apos;&quot;}")",
        R"('{"nodes": [[0, 0.25],	[&#x31;, 0.75]], "interp": "st&#X65;p", "n": "&#233;&#x1F600;&#65; > and />"}')",
        R"("{&quot;nodes&quot;: [[0, &#x30;.5],
[1, 1]]}")",
        "'{\"nodes\": [[0, 1], [1, 0]], \"interp\": \"\xc3\xa9\xe2\x82\xac\"}'",
    };

    for (const auto* value : values)
    {
        // fromUTF8 keeps the last entry's multibyte characters intact inside the document.
        const auto block = wrap (juce::String::fromUTF8 (R"(<PARAMS customCurve=)") + juce::String::fromUTF8 (value)
                                 + R"(><PARAM id="mix" value="0.5"/></PARAMS>)");
        const auto expectedDocument = documentOf (block);
        ASSERT_NE (expectedDocument, nullptr) << value;
        // The test needs JUCE's decoding to give a JSON object before it can compare anything.
        const auto parsed = juce::JSON::parse (expectedDocument->getStringAttribute ("customCurve"));
        ASSERT_TRUE (parsed.isObject()) << value;
        TandrelAudioProcessor expected;
        expected.setCustomCurve (parsed["nodes"], parsed);

        TandrelAudioProcessor p;
        restore (p, block);
        // The curve text, the table entries and the step flag must all match the instance built
        // from JUCE's decoding.
        EXPECT_EQ (juce::JSON::toString (p.getCustomCurve()), juce::JSON::toString (expected.getCustomCurve())) << value;
        ASSERT_NE (p.customTable().published(), nullptr) << value;
        EXPECT_TRUE (std::equal (expected.customTable().published(), expected.customTable().published() + CurveLibrary::tableSize,
                                 p.customTable().published()))
            << value;
        EXPECT_EQ (p.customTable().isStep(), expected.customTable().isStep()) << value;
    }
}

// What a state holds beyond the parameters and the curve is dropped on restore: it reaches
// neither the tree nor any later save, however much of it there is.
TEST (State, ARestoreKeepsOnlyTheParametersAndTheCurve)
{
    TandrelAudioProcessor source;
    makeNonDefault (source);
    const auto clean = save (source);
    auto noisy = documentOf (clean);

    noisy->setAttribute ("foreign", "x");
    // A hundred thousand PARAM elements with unknown ids, prepended so that they all come before
    // the real parameters.
    for (int i = 0; i < 100000; ++i)
    {
        auto* extra = new juce::XmlElement ("PARAM");
        extra->setAttribute ("id", "extra" + juce::String (i));
        extra->setAttribute ("value", 1);
        noisy->prependChildElement (extra);
    }
    for (int i = 0; i < 2000; ++i)
    {
        auto* foreign = new juce::XmlElement ("foreign");
        foreign->setAttribute ("payload", juce::String::repeatedString ("abc", 100));
        // Each foreign element holds a grandchild whose id is mix, which must not be taken for the
        // mix parameter.
        foreign->createNewChildElement ("inner")->setAttribute ("id", "mix");
        noisy->prependChildElement (foreign);
    }
    // Extra attributes and children of a parameter's own element, and an earlier element naming
    // the same parameter (the last one stands, as in JUCE's tree).
    auto* mix = noisy->getChildByAttribute ("id", "mix");
    mix->setAttribute ("note", "x");
    mix->createNewChildElement ("child");
    // An earlier depth element set to 0.1; the real depth element later in the document must win,
    // or fromNoisy would not save as clean.
    auto* early = new juce::XmlElement ("PARAM");
    early->setAttribute ("id", "depth");
    early->setAttribute ("value", 0.1);
    noisy->prependChildElement (early);

    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*noisy, block);
    // Guards that the noise really made the block larger than 3 MB.
    ASSERT_GT (block.getSize(), 3000000u);

    TandrelAudioProcessor fromNoisy, fromClean;
    restore (fromNoisy, block);
    restore (fromClean, clean);

    // A state the processor wrote must come back in the same bytes when it is saved again.
    EXPECT_EQ (save (fromClean), clean) << "a self-written state saves as it was read";
    EXPECT_EQ (save (fromNoisy), clean);
    // Only the twelve parameters survive, however many elements were added.
    EXPECT_EQ (documentOf (save (fromNoisy))->getNumChildElements(), 12);
}

// Reading a state takes time in proportion to its size, as writing it does: a large curve's
// escaped multi-line text once took a reader time that grew with the square of its length.
// What a load costs is measured by what it allocates, which the machine's load does not move: a
// state four times the size may take about four times as much. A reader whose work grows with the
// square of the text (JUCE 7's XML parser copies an attribute value whole for every entity in
// it, and the curve's text is full of them) allocates sixteen times as much.
TEST (State, ALargeSelfSavedStateReloadsWithWorkInProportionToItsSize)
{
    // Pairs a saved block with the allocation counts measured while it was being restored.
    struct Load
    {
        juce::MemoryBlock block;
        audiothread::Counts counts;
    };

    // x is spaced evenly as i / nodeCount and y is (i × 7919 mod 1000) / 1000, a fixed scatter in
    // [0, 0.999]; for example i = 1 gives 0.919 and i = 2 gives 15838 mod 1000, so 0.838.
    const auto load = [] (int nodeCount)
    {
        TandrelAudioProcessor source;
        juce::Array<juce::var> nodes;
        for (int i = 0; i < nodeCount; ++i)
            nodes.add (juce::Array<juce::var> { (double) i / nodeCount, (double) ((i * 7919) % 1000) / 1000.0 });
        source.setCustomCurve (nodes, interp ("smooth"));

        Load result { save (source), {} };
        TandrelAudioProcessor restored;
        // Clears the counts left by the setup, so the scope below counts only the restore.
        audiothread::takeCounts();
        {
            const audiothread::Scope counted;
            restore (restored, result.block);
        }
        result.counts = audiothread::takeCounts();

        // Even a state of several megabytes must reload into exactly the bytes it was saved as.
        EXPECT_EQ (save (restored), result.block) << nodeCount << " nodes";
        EXPECT_TRUE (std::equal (source.customTable().published(),
                                 source.customTable().published() + CurveLibrary::tableSize,
                                 restored.customTable().published()))
            << nodeCount << " nodes";
        return result;
    };

    // Four times the nodes: linear work gives a ratio near 4 and quadratic work a ratio near 16,
    // and the limit of 6 lies between them.
    const auto small = load (25000), large = load (100000);
    ASSERT_GT (large.block.getSize(), 5000000u);
    // Fails if counting did not happen, since a restore cannot allocate fewer bytes than the state
    // it reads.
    ASSERT_GT (small.counts.bytes, (long long) small.block.getSize()) << "the load's allocations were counted";

    const auto ratio = [] (auto a, auto b) { return (double) a / (double) b; };
    EXPECT_LT (ratio (large.counts.bytes, small.counts.bytes), 6.0)
        << "bytes allocated: " << small.counts.bytes << " for " << small.block.getSize() << " bytes of state, "
        << large.counts.bytes << " for " << large.block.getSize();
    EXPECT_LT (ratio (large.counts.allocations, small.counts.allocations), 6.0)
        << "allocations: " << small.counts.allocations << ", then " << large.counts.allocations;
}

TEST (State, AForeignRootTagIsTaken)
{
    TandrelAudioProcessor p;
    // A root tag other than PARAMS is read, and the next save keeps that tag.
    restore (p, wrap (R"(<OTHER><PARAM id="depth" value="0.5"/></OTHER>)"));
    EXPECT_FLOAT_EQ (plain (p, "depth"), 0.5f);

    const auto xml = documentOf (save (p));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "OTHER");
}

// A curve that builds nothing leaves the custom table as it was, and the next save carries no
// curve, as after a document without one.
TEST (State, UnusableCurveTextBuildsNothingAndIsNotSavedAgain)
{
    // Cases: one node, no nodes, nodes given as an object, text that is not JSON, a bare array
    // that is not an object, a plain number, and nesting a hundred thousand deep.
    const juce::String texts[] {
        R"({"nodes": [[0.5, 0.5]], "interp": "smooth"})",
        R"({"nodes": [], "interp": "step"})",
        R"({"nodes": {"x": 1}})",
        "not json at all",
        "[[0, 0], [1, 1]]",
        "42",
        juce::String ("{\"nodes\": ") + deepArray (100000) + "}",
    };

    for (const auto& text : texts)
    {
        TandrelAudioProcessor p;
        // A step table is published first, and each text below must leave it in place.
        p.setCustomCurve (json ("[[0, 1], [0.5, 0]]"), interp ("step"));
        const auto* table = p.customTable().published();

        auto xml = documentOf (save (p));
        xml->setAttribute ("customCurve", text);
        // Changes mix as well, so the test can see the parameters still being restored while the
        // curve is refused.
        xml->getChildByAttribute ("id", "mix")->setAttribute ("value", 0.125);
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*xml, block);

        restore (p, block);
        const auto label = text.substring (0, 40);
        EXPECT_FLOAT_EQ (plain (p, "mix"), 0.125f) << label;
        EXPECT_EQ (p.customTable().published(), table) << label;
        EXPECT_TRUE (p.customTable().isStep()) << label;
        // The curve text is cleared even though the old table keeps playing.
        EXPECT_TRUE (p.getCustomCurve().isVoid()) << label;
        EXPECT_FALSE (documentOf (save (p))->hasAttribute ("customCurve")) << label;
    }
}

TEST (State, ADocumentWithoutCurveLeavesTheDrawnCurvePlaying)
{
    TandrelAudioProcessor p;
    p.setCustomCurve (json ("[[0, 1], [0.5, 0]]"), interp ("step"));
    const auto* table = p.customTable().published();

    TandrelAudioProcessor fresh;
    // A fresh save carries no customCurve attribute, as NewInstanceSavesTwelveParametersAndNoCurve
    // shows.
    restore (p, save (fresh));

    EXPECT_EQ (p.customTable().published(), table);
    EXPECT_TRUE (p.customTable().isStep());
    EXPECT_TRUE (p.getCustomCurve().isVoid());
    EXPECT_FALSE (documentOf (save (p))->hasAttribute ("customCurve"));
}

TEST (State, ParametersTheDocumentDoesNotNameKeepTheirValues)
{
    TandrelAudioProcessor p;
    makeNonDefault (p);

    // The document names only mix and rate; the other ten keep the values makeNonDefault gave
    // them.
    restore (p, wrap (R"(<PARAMS><PARAM id="mix" value="0.9"/><PARAM id="rate" value="1"/></PARAMS>)"));

    EXPECT_FLOAT_EQ (plain (p, "mix"), 0.9f);
    EXPECT_FLOAT_EQ (plain (p, "rate"), 1.0f);
    EXPECT_FLOAT_EQ (plain (p, "depth"), 0.8f);
    EXPECT_FLOAT_EQ (plain (p, "nudge"), -0.2f);
    EXPECT_FLOAT_EQ (plain (p, "lookahead"), 7.3f);
    EXPECT_FLOAT_EQ (plain (p, "curve"), 6.0f);

    // The next save names all twelve again, with the values kept.
    const auto xml = documentOf (save (p));
    EXPECT_EQ (xml->getNumChildElements(), 12);
    EXPECT_FLOAT_EQ ((float) xml->getChildByAttribute ("id", "depth")->getDoubleAttribute ("value"), 0.8f);
}

TEST (State, ValuesAreLimitedToTheirRanges)
{
    TandrelAudioProcessor p;
    // The expected values show out-of-range inputs held to fixed results: mix 7 becomes 1, nudge
    // −3 becomes −0.5, rate 99 becomes 4 and lookahead 5.04 becomes 5.0. For nan, 1e999, junk and
    // a repeated smooth whose last value is nan, the loop below only asks for a finite value
    // inside the range.
    restore (p, wrap (R"(<PARAMS><PARAM id="mix" value="7"/><PARAM id="nudge" value="-3"/>)"
                      R"(<PARAM id="rate" value="99"/><PARAM id="lookahead" value="5.04"/>)"
                      R"(<PARAM id="depth" value="nan"/><PARAM id="band" value="1e999"/><PARAM id="swing" value="junk"/>)"
                      R"(<PARAM id="smooth" value="0.3"/><PARAM id="smooth" value="nan"/></PARAMS>)"));

    EXPECT_FLOAT_EQ (plain (p, "mix"), 1.0f);
    EXPECT_FLOAT_EQ (plain (p, "nudge"), -0.5f);
    EXPECT_FLOAT_EQ (plain (p, "rate"), 4.0f);
    EXPECT_FLOAT_EQ (plain (p, "lookahead"), 5.0f);
    for (const auto* id : kIds)
    {
        const auto v = plain (p, id);
        const auto range = p.apvts.getParameterRange (id);
        EXPECT_TRUE (std::isfinite (v) && v >= range.start && v <= range.end) << id << " = " << v;
    }
}

TEST (SafeJson, RefusesOnlyTextNestedTooDeeply)
{
    struct Case { std::string text; bool accepted; };
    const auto limit = SafeJson::maxDepth;
    // Arrays and objects both count as levels. Brackets inside strings of either quote kind do not
    // count, nor do brackets after an escaped quote or after an unterminated string. Stray closing
    // brackets at the start do not let later nesting exceed the limit.
    const std::vector<Case> cases {
        { deepArray (limit), true },
        { deepArray (limit + 1), false },
        { "{\"a\": " + deepArray (limit - 1) + "}", true },
        { "{\"a\": " + deepArray (limit) + "}", false },
        { "[\"" + std::string (1000, '[') + "\"]", true },
        { "['" + std::string (1000, '{') + "']", true },
        { "[\"\\\"" + std::string (1000, '[') + "\"]", true },
        { std::string (1000, ']') + deepArray (limit + 1), false },
        { "[\"unterminated " + std::string (1000, '['), true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SafeJson::nestsWithin (c.text), c.accepted) << c.text.substr (0, 60);

    // Text nested exactly to the limit parses and writes back its 2 × limit characters.
    EXPECT_EQ (juce::JSON::toString (SafeJson::parse (deepArray (limit)), true).length(), limit * 2);
    EXPECT_TRUE (SafeJson::parse (deepArray (1000000)).isVoid());
}

TEST (SafeJson, TheProcessorRefusesDeepCurveText)
{
    TandrelAudioProcessor p;
    juce::XmlElement document ("PARAMS");
    // A new instance has no table, and refusing the deep text must leave it with none.
    document.setAttribute ("customCurve", "{\"nodes\": " + juce::String (deepArray (500000)) + "}");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (document, block);
    restore (p, block);
    EXPECT_TRUE (p.getCustomCurve().isVoid());
    EXPECT_EQ (p.customTable().published(), nullptr);
}

// JUCE's reader gathers a number's integer part in a 64-bit integer and its exponent in an int,
// with no bound; text that could overflow them is refused before it is read.
TEST (SafeJson, RefusesNumbersThatCanOverflowTheReader)
{
    // Eighteen nines fit in a signed 64-bit integer and nineteen do not. The cases show the check
    // counts digits instead of comparing values: a ten-digit exponent is refused even though
    // 1234567890 fits in an int.
    const std::string digits18 (18, '9'), digits19 (19, '9'), long_ (40, '3');
    struct Case { std::string text; bool accepted; };
    const std::vector<Case> cases {
        { "[" + digits18 + "]", true },
        { "[" + digits19 + "]", false },
        { "[-" + digits19 + "]", false },
        { "[{\"a\": " + long_ + "}]", false },
        { "[" + long_ + ".5]", false },                // the integer part is read before the point
        { "[0." + long_ + "]", true },                 // digits after a point
        { "[1.5e123456789, 2E-000000001]", true },     // nine exponent digits
        { "[1.5e1234567890]", false },
        { "[2E-" + long_ + "]", false },
        { "[0.00012345678901234568, 1e-05]", true },   // as JUCE writes small doubles
        { "[\"" + long_ + "\", '" + long_ + "']", true }, // inside strings
        { "[true, 1" + digits18 + "]", false },        // a letter e earlier does not hide it
        { "[0.5, " + digits19 + "]", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SafeJson::numbersFit (c.text), c.accepted) << c.text.substr (0, 60);

    EXPECT_TRUE (SafeJson::parse ("[" + digits19 + "]").isVoid());
    // Eighteen digits are read back exactly.
    EXPECT_EQ ((juce::int64) SafeJson::parse ("[" + digits18 + "]")[0], (juce::int64) 999999999999999999LL);
}

TEST (SafeJson, RefusesMalformedUtf8)
{
    // A four-byte lead byte at the end, then 0xc3 followed by a byte that cannot continue it, are
    // both refused; the valid two-byte é below is read.
    EXPECT_TRUE (SafeJson::parse (juce::String::fromUTF8 ("[1, \"\xf0", 6)).isVoid());
    EXPECT_TRUE (SafeJson::parse (juce::String::fromUTF8 ("[\"\xc3\x28\"]", 6)).isVoid());
    EXPECT_EQ (SafeJson::parse (juce::String::fromUTF8 ("[\"\xc3\xa9\"]", 6))[0].toString(), juce::String::fromUTF8 ("\xc3\xa9"));
}

// A save is built from the parameters, not from JUCE's parameter tree, in the bytes the tree
// gives: the same root, children in the same order, each value in the same text.
TEST (State, SavesTheBytesTheParameterTreeWould)
{
    // Serialises JUCE's own parameter tree, the reference that the processor's save must match.
    const auto treeBytes = [] (TandrelAudioProcessor& p)
    {
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (*p.apvts.copyState().createXml(), block);
        return block;
    };

    TandrelAudioProcessor fresh;
    EXPECT_EQ (save (fresh), treeBytes (fresh));

    TandrelAudioProcessor moved;
    makeNonDefault (moved);
    setPlain (moved, "mix", 0.1f);
    // Values with many digits check that each number is written in the same text the tree writes.
    setPlain (moved, "nudge", 0.3333333f);
    moved.apvts.getParameter ("smooth")->setValueNotifyingHost (0.123456789f);
    const auto bytes = save (moved);
    auto withoutCurve = documentOf (bytes);
    // The tree holds no curve, so the attribute is removed before comparing; everything else must
    // match byte for byte.
    withoutCurve->removeAttribute ("customCurve");
    juce::MemoryBlock expected;
    juce::AudioProcessor::copyXmlToBinary (*withoutCurve, expected);
    EXPECT_EQ (expected, treeBytes (moved));
}

// After a restore a save holds each parameter as the value it took, in the text a clean instance
// writes for it, and the curve in the plug-in's own text of the curve it installed, or none: no
// text the state brought along is written back, also not by an instance that loads the re-saved
// state.
TEST (State, ARestoreSavesOnlyWhatItTook)
{
    // "junk " repeated 200000 times is a million characters.
    const auto megabyte = juce::String::repeatedString ("junk ", 200000);
    // An empty curve leaves out the attribute, and an empty mixValue leaves out the mix element.
    const auto document = [] (const juce::String& curve, const juce::String& mixValue)
    {
        juce::XmlElement xml ("PARAMS");
        if (curve.isNotEmpty())
            xml.setAttribute ("customCurve", curve);
        if (mixValue.isNotEmpty())
        {
            auto* mix = xml.createNewChildElement ("PARAM");
            mix->setAttribute ("id", "mix");
            mix->setAttribute ("value", mixValue);
        }
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary (xml, block);
        return block;
    };
    const auto curve = [] (const char* nodes, const char* mode)
    {
        return [nodes, mode] (TandrelAudioProcessor& p) { p.setCustomCurve (json (nodes), interp (mode)); };
    };
    const auto mix = [] (float value) { return [value] (TandrelAudioProcessor& p) { setPlain (p, "mix", value); }; };

    // clean prepares the instance whose save is expected; an empty clean means a fresh instance.
    struct Row { juce::String name; juce::MemoryBlock state; std::function<void (TandrelAudioProcessor&)> clean; };
    // The rows show what a restore keeps: the leading number of a value, 0.5 written the way a
    // clean instance writes it, and only x and y of each node. A string node or a one-element
    // array comes back as [0.0, 0.0], an object without y gains y 0.0, and text coordinates keep
    // their leading number or become 0.0.
    const std::vector<Row> rows {
        { "a value with a megabyte after it", document ({}, "1 " + megabyte), mix (1.0f) },
        { "mix=0.25JUNK", document ({}, "0.25JUNK"), mix (0.25f) },
        { "rate=2JUNK", wrap (R"(<PARAMS><PARAM id="rate" value="2JUNK"/></PARAMS>)"),
          [] (TandrelAudioProcessor& p) { setPlain (p, "rate", 2.0f); } },
        { "a value that needs fewer digits", document ({}, "0.50000"), mix (0.5f) },
        { "a curve of a megabyte that is not JSON", document (megabyte, "0.5"), mix (0.5f) },
        { "no nodes beside foreign keys", document (R"({"nodes": [], "interp": "step", "x": ")" + megabyte + "\"}", {}), {} },
        { "one node beside foreign keys", document (R"({"nodes": [[0.5, 0.5]], "x": ")" + megabyte + "\"}", {}), {} },
        { "node arrays with extra elements",
          document (R"({"nodes": [[0, 0.25, ")" + megabyte + R"("], [1, 0.75, 9, [1]]], "interp": "step", "x": 1})", {}),
          curve ("[[0, 0.25], [1, 0.75]]", "step") },
        { "node objects with extra keys",
          document (R"({"nodes": [{"x": 0, "y": 1, "z": ")" + megabyte + R"("}, {"w": [1], "y": 0, "x": 1}]})", {}),
          curve (R"([{"x": 0, "y": 1}, {"x": 1, "y": 0}])", "smooth") },
        { "nodes that are neither", document (R"({"nodes": [[0, 1], ")" + megabyte + R"(", [1], {"x": 1}]})", {}),
          curve (R"([[0, 1], [0.0, 0.0], [0.0, 0.0], {"x": 1, "y": 0.0}])", "smooth") },
        { "coordinates that are text", document (R"({"nodes": [["0.5)" + megabyte + R"(", 1], [1, "x"]]})", {}),
          curve ("[[0.5, 1], [1, 0.0]]", "smooth") },
    };

    for (const auto& row : rows)
    {
        TandrelAudioProcessor clean;
        if (row.clean)
            row.clean (clean);
        const auto expected = save (clean);

        TandrelAudioProcessor restored;
        restore (restored, row.state);
        const auto saved = save (restored);
        // On failure, prints the first 300 characters after the 8-byte header.
        EXPECT_EQ (saved, expected) << row.name << ":\n" << juce::String::fromUTF8 ((const char*) saved.getData() + 8, 300);

        TandrelAudioProcessor second;
        // A second instance loading the re-saved state must also produce the expected bytes, so no
        // discarded text comes back through it.
        restore (second, saved);
        EXPECT_EQ (save (second), expected) << row.name << ", saved by a second instance";
    }
}

// A host may set a float or boolean parameter to NaN (it keeps it); a restore still sets it to
// the state's value, and the next save holds that value.
TEST (State, ARestoreReplacesAValueAHostSetToNaN)
{
    TandrelAudioProcessor p;
    for (const auto* id : { "mix", "nudge", "lookahead", "dynamic" })
    {
        // The NaN goes in as the normalised value, and plain() reads it back as NaN.
        p.apvts.getParameter (id)->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
        ASSERT_TRUE (std::isnan (plain (p, id))) << id;
    }

    restore (p, wrap (R"(<PARAMS><PARAM id="mix" value="0.25"/><PARAM id="nudge" value="0.125"/>)"
                      R"(<PARAM id="lookahead" value="6.0"/><PARAM id="dynamic" value="1.0"/></PARAMS>)"));

    const auto xml = documentOf (save (p));
    // Both the raw value and the saved text must hold the state's value, not NaN.
    for (const auto& [id, value] : { std::pair { "mix", 0.25f }, { "nudge", 0.125f }, { "lookahead", 6.0f }, { "dynamic", 1.0f } })
    {
        EXPECT_FLOAT_EQ (plain (p, id), value) << id;
        EXPECT_FLOAT_EQ ((float) xml->getChildByAttribute ("id", id)->getDoubleAttribute ("value"), value) << id;
    }
}
