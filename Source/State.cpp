// Saving and restoring the plug-in's state: the parameter tree as XML in JUCE's binary wrapper.
#include "PluginProcessor.h"
#include "SafeJson.h"
#include "Utf8Check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace
{
// The saved document holds two levels of elements; anything deeper is not a state of ours.
constexpr int maxStateDepth = 16;

const juce::Identifier paramType { "PARAM" }, idKey { "id" }, valueKey { "value" };

// Reads the XML that copyXmlToBinary writes, strictly: an optional declaration, then elements with
// quoted attributes and known entities, whitespace between them and nothing else, no attribute
// given twice in an element. JUCE 7's own parser is lenient and stumbles on much else: it takes a
// malformed tag for a finished element and reads on, loops forever on some text after a
// processing instruction or on a text '&' that no ';' follows, expands a DTD's entities (which
// may refer to themselves) and descends once per nested element. It also grows a value by
// copying it whole for every entity in it, so a long escaped value (the custom curve's
// multi-line JSON) takes time that grows with the square of its length; this reader takes time
// in proportion to the text.
//
// Of a document it accepts, it keeps what the plug-in knows: the root's tag and its "customCurve"
// attribute, and each root child that names one of the parameters, as a "PARAM" element with
// only its "id" and "value" (the last child naming a parameter stands, where JUCE's parameter tree
// takes the last; the rest of the document is checked and dropped). Values are decoded as JUCE's
// parser decodes them. Works on bytes: the markup is ASCII, and the bytes of a multi-byte UTF-8
// character never equal it.
class StateDocumentReader
{
public:
    static std::unique_ptr<juce::XmlElement> read (const char* text, const juce::StringArray& parameterIds)
    {
        StateDocumentReader reader { text, parameterIds };
        reader.skipWhitespace();
        if (reader.startsWith ("<?xml"))
        {
            const auto* end = std::strstr (reader.p, "?>");
            if (end == nullptr)
                return {};
            reader.p = end + 2;
            reader.skipWhitespace();
        }

        if (! reader.element (maxStateDepth, nullptr))
            return {};

        reader.skipWhitespace();
        if (*reader.p != 0)
            return {};

        // One child per named parameter, in the order of the children that stand.
        std::vector<std::pair<size_t, juce::XmlElement*>> order;
        for (auto& entry : reader.params)
            order.push_back ({ entry.second.first, entry.second.second.release() });
        std::sort (order.begin(), order.end());

        for (const auto& [position, child] : order)
            reader.root->addChildElement (child);

        return std::move (reader.root);
    }

private:
    StateDocumentReader (const char* text, const juce::StringArray& ids) : p (text), parameterIds (ids) {}

    static bool isNameChar (char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
               || c == ':' || c == '.';
    }

    static bool isWhitespace (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool startsWith (const char* s) const { return std::strncmp (p, s, std::strlen (s)) == 0; }

    bool skipWhitespace()
    {
        const auto* start = p;
        while (isWhitespace (*p))
            ++p;
        return p != start;
    }

    std::string_view name()
    {
        const auto* start = p;
        while (isNameChar (*p))
            ++p;
        return { start, (size_t) (p - start) };
    }

    static void appendUtf8 (std::string& out, juce::juce_wchar c)
    {
        char bytes[4];
        auto* end = bytes;
        juce::CharPointer_UTF8 writer { bytes };
        writer.write (c);
        end = writer.getAddress();
        out.append (bytes, (size_t) (end - bytes));
    }

    // &amp; &lt; &gt; &quot; &apos; &#N; &#xH; of a character that exists; its character goes to
    // out when there is one.
    bool entity (std::string* out)
    {
        ++p; // '&'
        // (A state's curve text holds mostly &quot; and &#10;: those are looked for first.)
        static constexpr std::pair<const char*, char> known[] { { "quot;", '"' }, { "amp;", '&' }, { "lt;", '<' },
                                                                { "gt;", '>' }, { "apos;", '\'' } };
        if (*p != '#')
            for (const auto& [entityName, character] : known)
                if (startsWith (entityName))
                {
                    p += std::strlen (entityName);
                    if (out != nullptr)
                        out->push_back (character);
                    return true;
                }

        if (*p++ != '#')
            return false;

        const bool hex = *p == 'x' || *p == 'X';
        if (hex)
            ++p;

        long code = 0;
        int digits = 0;
        for (;; ++p, ++digits)
        {
            const auto digit = juce::CharacterFunctions::getHexDigitValue ((juce::juce_wchar) (unsigned char) *p);
            if (digit < 0 || (! hex && digit > 9) || digits > 7)
                break;
            code = code * (hex ? 16 : 10) + digit;
        }

        if (digits == 0 || *p++ != ';' || code <= 0 || code > 0x10ffff)
            return false;

        if (out != nullptr)
            appendUtf8 (*out, (juce::juce_wchar) code);
        return true;
    }

    // A quoted value, decoded into out when it is given.
    bool attributeValue (std::string* out)
    {
        const auto quote = *p++;
        for (;;)
        {
            const auto* run = p;
            while (*p != quote && *p != '&' && *p != '<' && *p != 0)
                ++p;
            if (out != nullptr)
                out->append (run, (size_t) (p - run));

            if (*p == quote)
            {
                ++p;
                return true;
            }
            if (*p != '&' || ! entity (out))
                return false;
        }
    }

    // An element and everything inside it. parent is null for the root, the root for its
    // children, and a dropped element's children get nothing.
    bool element (int depthLeft, juce::XmlElement* parent)
    {
        if (depthLeft <= 0 || *p++ != '<')
            return false;

        const auto tag = name();
        if (tag.empty())
            return false;

        const bool isRoot = depthLeft == maxStateDepth;
        if (isRoot)
            root = std::make_unique<juce::XmlElement> (juce::String::fromUTF8 (tag.data(), (int) tag.size()));

        std::unordered_set<std::string_view> attributeNames;
        std::optional<std::string> id, value;

        for (;;)
        {
            const bool spaced = skipWhitespace();

            if (startsWith ("/>"))
            {
                p += 2;
                return keepChild (parent, id, value);
            }

            if (*p == '>')
            {
                ++p;
                break;
            }

            // name="value" or name='value', after whitespace
            const auto attribute = spaced ? name() : std::string_view {};
            if (attribute.empty() || ! attributeNames.insert (attribute).second)
                return false;
            skipWhitespace();
            if (*p++ != '=')
                return false;
            skipWhitespace();
            if (*p != '"' && *p != '\'')
                return false;

            std::string* out = nullptr;
            std::string curve;
            if (isRoot && attribute == TandrelAudioProcessor::customCurveId.toString().toRawUTF8())
                out = &curve;
            else if (parent == root.get() && attribute == "id")
                out = &id.emplace();
            else if (parent == root.get() && attribute == "value")
                out = &value.emplace();

            if (! attributeValue (out))
                return false;

            if (out == &curve)
                root->setAttribute (TandrelAudioProcessor::customCurveId, juce::String::fromUTF8 (curve.data(), (int) curve.size()));
        }

        for (;;)
        {
            skipWhitespace();

            if (startsWith ("</"))
            {
                p += 2;
                if (name() != tag)
                    return false;
                skipWhitespace();
                return *p++ == '>' && keepChild (parent, id, value);
            }

            if (*p != '<' || ! element (depthLeft - 1, isRoot ? root.get() : nullptr))
                return false;
        }
    }

    // A child of the root that names a parameter stands for it, unless a later one does.
    bool keepChild (juce::XmlElement* parent, const std::optional<std::string>& id, const std::optional<std::string>& value)
    {
        if (parent == nullptr || ! id.has_value())
            return true;

        const auto paramId = juce::String::fromUTF8 (id->data(), (int) id->size());
        if (! parameterIds.contains (paramId))
            return true;

        auto child = std::make_unique<juce::XmlElement> (paramType);
        child->setAttribute (idKey, paramId);
        if (value.has_value())
            child->setAttribute (valueKey, juce::String::fromUTF8 (value->data(), (int) value->size()));
        params[paramId] = { position++, std::move (child) };
        return true;
    }

    const char* p;
    const juce::StringArray& parameterIds;
    std::unique_ptr<juce::XmlElement> root;
    std::map<juce::String, std::pair<size_t, std::unique_ptr<juce::XmlElement>>> params;
    size_t position = 0;
};

// The document in a block that copyXmlToBinary wrote (magic number, text length, UTF-8 text and a
// terminating zero), reduced to what the plug-in knows. A block whose declared text length does
// not match its size is not read: a truncated block could pass for a shorter, well-formed
// document (a root without its children) and the restore would silently reset parameters.
std::unique_ptr<juce::XmlElement> readStateDocument (const void* data, int sizeInBytes,
                                                     const juce::StringArray& parameterIds)
{
    constexpr int headerBytes = 8;
    constexpr int magic = 0x21324356;

    if (data == nullptr || sizeInBytes <= headerBytes
        || juce::ByteOrder::littleEndianInt (data) != (juce::uint32) magic)
        return {};

    const auto textLength = juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));
    if ((juce::uint64) textLength + headerBytes + 1 != (juce::uint64) sizeInBytes)
        return {};

    // The text must be well-formed UTF-8; nothing is read past a zero.
    const auto* text = static_cast<const char*> (data) + headerBytes;
    if (! Utf8Check::isWellFormed (text, textLength))
        return {};

    return StateDocumentReader::read (juce::String::fromUTF8 (text, (int) textLength).toRawUTF8(), parameterIds);
}

} // namespace

// Neither call touches the parameter tree (apvts.state): JUCE's tree belongs to the message
// thread, where its timer writes the parameters' values into it, and a tree read or replaced on
// another thread at the same time comes apart. A save is built from the parameters' values and the
// processor's own record of the root's tag and the curve, in the bytes the tree would give; a
// restore sets the parameters themselves.
void TandrelAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement document { "PARAMS" };
    {
        // (The values too: a restore or a program sets them under the lock.)
        const std::lock_guard lock (stateLock);
        document.setTagName (savedRootTag);
        if (customCurveText.isNotEmpty())
            document.setAttribute (customCurveId, customCurveText);

        // Each value as the tree writes it: the plain value as a double, in var's text.
        for (const auto& [id, value] : savedParameters)
        {
            auto* child = document.createNewChildElement (paramType);
            child->setAttribute (idKey, id);
            child->setAttribute (valueKey, juce::var ((double) value->load()).toString());
        }
    }

    copyXmlToBinary (document, destData);
}

void TandrelAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    juce::StringArray parameterIds;
    for (auto* parameter : getParameters())
        if (const auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            parameterIds.add (ranged->paramID);

    const auto xml = readStateDocument (data, sizeInBytes, parameterIds);
    if (xml == nullptr)
        return;

    {
        const std::lock_guard lock (stateLock);
        savedRootTag = xml->getTagName();

        // Each parameter the document names takes its value (without one, its default), limited to
        // its range and steps; one that reads as NaN ("nan") keeps its value. The host hears of each
        // that changes, also of a boolean parameter that reads as the state's value but holds another
        // normalised one (a host's 0.33 reads as off; a state that says off sets 0).
        for (auto* parameter : getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);
            if (ranged == nullptr)
                continue;

            const auto* child = xml->getChildByAttribute (idKey, ranged->paramID);
            if (child == nullptr)
                continue;

            const auto plain = child->hasAttribute (valueKey)
                                   ? (float) child->getStringAttribute (valueKey).getDoubleValue()
                                   : ranged->convertFrom0to1 (ranged->getDefaultValue());
            if (std::isnan (plain))
                continue;

            // (A value a host set to NaN equals nothing and is replaced too.)
            const auto normalised = ranged->convertTo0to1 (plain);
            const auto current = ranged->getValue();
            if (std::isnan (current) || std::abs (current - normalised) > 0.0f)
                ranged->setValueNotifyingHost (normalised);
        }

        // The document's curve, if it builds one, becomes the custom table and is saved again in the
        // plug-in's own text. Without a usable curve the custom table stays as it was, and the next
        // save carries no curve.
        customCurveText = {};
        if (xml->hasAttribute (customCurveId))
        {
            const auto curve = SafeJson::parse (xml->getStringAttribute (customCurveId));
            if (curve.isObject())
                setCustomCurve (curve.getProperty ("nodes", juce::var()), curve);
        }
    }

    // After the lock: telling the host may call into it.
    reportLatencyOfNewSettings();
}
