#pragma once

// The framing between the web view and its helper process, shared by both sides (plain C++, no
// JUCE, no GTK).
//
// A frame is a 32-bit little-endian byte count of what follows, one byte of frame type, then the
// fields of that type: integers little-endian, strings and byte blocks as a 32-bit byte count
// followed by the bytes. Counts are in bytes, so UTF-8 text of any kind and binary resource data
// travel unchanged.
//
// Web view to helper:
//   init              bytes userScript, u8 nativeIntegration       (first frame, exactly once)
//   load              string url, u32 n, n x string "Name: value" header
//   evaluate          u64 callbackId (0: no answer wanted), string script
//   resourceResponse  u64 requestId, u32 status, string mimeType, u32 n, n x (string name, string value), bytes body
// Helper to web view:
//   ready             u64 X11 window id of the helper's plug window  (first frame, exactly once)
//   pageMessage       string text                                   (what the page posted)
//   evaluateResult    u64 callbackId, u8 outcome, string jsonOrError
//   resourceRequest   u64 requestId, string path
//   loadCommitted     (nothing)                                     (a new document replaced the old one)
//
// The helper stops when its end of the connection reaches end-of-file.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace tandrel::webview::wire
{

enum class FrameType : std::uint8_t
{
    init             = 1,
    load             = 2,
    evaluate         = 3,
    resourceResponse = 4,

    ready            = 10,
    pageMessage      = 11,
    evaluateResult   = 12,
    resourceRequest  = 13,
    loadCommitted    = 14
};

enum class EvaluationOutcome : std::uint8_t
{
    value                 = 0,  // jsonOrError is the value as JSON text
    undefinedValue        = 1,
    javascriptException   = 2,  // jsonOrError is the message
    unsupportedReturnType = 3
};

/** Frames larger than this are a protocol error. */
constexpr std::uint32_t maxFrameBytes = 128u * 1024u * 1024u;

/** Builds one frame. */
class FrameWriter
{
public:
    explicit FrameWriter (FrameType type)
    {
        frame.assign (4, '\0');
        u8 (static_cast<std::uint8_t> (type));
    }

    FrameWriter& u8 (std::uint8_t v)        { frame.push_back (static_cast<char> (v)); return *this; }
    FrameWriter& u32 (std::uint32_t v)      { return littleEndian (v, 4); }
    FrameWriter& u64 (std::uint64_t v)      { return littleEndian (v, 8); }

    FrameWriter& bytes (const void* data, std::size_t size)
    {
        u32 (static_cast<std::uint32_t> (size));
        frame.append (static_cast<const char*> (data), size);
        return *this;
    }

    FrameWriter& string (std::string_view s)   { return bytes (s.data(), s.size()); }

    /** The finished frame, or an empty string when it would exceed maxFrameBytes. */
    std::string finish()
    {
        const auto size = frame.size() - 4;

        if (size > maxFrameBytes)
            return {};

        for (int i = 0; i < 4; ++i)
            frame[(std::size_t) i] = static_cast<char> ((size >> (8 * i)) & 0xff);

        return std::move (frame);
    }

private:
    FrameWriter& littleEndian (std::uint64_t v, int numBytes)
    {
        for (int i = 0; i < numBytes; ++i)
            frame.push_back (static_cast<char> ((v >> (8 * i)) & 0xff));

        return *this;
    }

    std::string frame;
};

/** Reads the fields of one frame's body. Any read past the end marks the reader as failed and
    yields zeros and empty strings from then on. */
class FrameReader
{
public:
    explicit FrameReader (std::string_view bodyIn) : body (bodyIn) {}

    std::uint8_t u8()               { return static_cast<std::uint8_t> (littleEndian (1)); }
    std::uint32_t u32()             { return static_cast<std::uint32_t> (littleEndian (4)); }
    std::uint64_t u64()             { return littleEndian (8); }

    std::string_view bytes()
    {
        const auto size = u32();

        if (! ok || size > body.size())
        {
            ok = false;
            return {};
        }

        auto result = body.substr (0, size);
        body.remove_prefix (size);
        return result;
    }

    /** True while every read so far found its bytes. */
    bool isOk() const noexcept          { return ok; }

    /** True when every read succeeded and nothing is left over. */
    bool isComplete() const noexcept    { return ok && body.empty(); }

private:
    std::uint64_t littleEndian (std::size_t numBytes)
    {
        if (! ok || body.size() < numBytes)
        {
            ok = false;
            return 0;
        }

        std::uint64_t v = 0;

        for (std::size_t i = 0; i < numBytes; ++i)
            v |= static_cast<std::uint64_t> (static_cast<unsigned char> (body[i])) << (8 * i);

        body.remove_prefix (numBytes);
        return v;
    }

    std::string_view body;
    bool ok = true;
};

/** Collects bytes as they arrive and hands out whole frames. */
class FrameAssembler
{
public:
    enum class Result { frame, needMoreData, protocolError };

    void append (const char* data, std::size_t size)   { pending.append (data, size); }

    /** Takes the next complete frame, if there is one. */
    Result next (FrameType& type, std::string& body)
    {
        if (pending.size() - start < 4)
            return compact (Result::needMoreData);

        std::uint32_t size = 0;

        for (int i = 0; i < 4; ++i)
            size |= static_cast<std::uint32_t> (static_cast<unsigned char> (pending[start + (std::size_t) i])) << (8 * i);

        if (size == 0 || size > maxFrameBytes)
            return Result::protocolError;

        if (pending.size() - start - 4 < size)
            return compact (Result::needMoreData);

        type = static_cast<FrameType> (static_cast<unsigned char> (pending[start + 4]));
        body.assign (pending, start + 5, size - 1);
        start += 4 + size;
        return Result::frame;
    }

private:
    Result compact (Result r)
    {
        pending.erase (0, start);
        start = 0;
        return r;
    }

    std::string pending;
    std::size_t start = 0;
};

} // namespace tandrel::webview::wire
