#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kovalen::IPC
{

/** One frame of the service socket's wire format: a kind and a dictionary of string and data
    entries, in order.

    On the wire: a big-endian u32 with the length of the rest (at most kMaxFrameLength), a u8 kind,
    then per entry a u8 type, a big-endian u32 key length, the key, a big-endian u32 value length
    and the value (no terminating zero). A plain value; no thread concerns. Decode rejects anything
    that breaks the format and never reads outside the bytes it is given.
*/
class MessageFrame
{
public:
    enum class Kind : std::uint8_t
    {
        Message = 0, // expects no reply
        Request = 1, // expects exactly one Reply on the same connection
        Reply = 2
    };

    enum class ValueType : std::uint8_t
    {
        String = 1,
        Data = 2
    };

    struct Entry
    {
        ValueType type;
        std::string key;
        std::string value;
    };

    static constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;
    static constexpr std::size_t kLengthPrefixSize = 4;

    explicit MessageFrame(Kind kind = Kind::Message) : mKind(kind) {}

    Kind GetKind() const { return mKind; }
    void SetKind(Kind kind) { mKind = kind; }
    const std::vector<Entry>& GetEntries() const { return mEntries; }

    void AddString(std::string key, std::string value);
    void AddData(std::string key, std::string value);

    /** The value of the first data entry with this key; nothing when there is none. */
    std::optional<std::string_view> FindData(std::string_view key) const;

    /** The whole frame with its length prefix; nothing when it would exceed kMaxFrameLength. */
    std::optional<std::string> Encode() const;

    /** Parses the bytes after the length prefix. False, with frame unspecified, when they break the
        format (no kind, unknown kind or type, an entry cut short).
    */
    static bool Decode(std::string_view body, MessageFrame& frame);

    /** Reads a big-endian u32 from four bytes. */
    static std::uint32_t ReadLength(const unsigned char* bytes);

private:
    Kind mKind;
    std::vector<Entry> mEntries;
};

/** A request dictionary: "source" = source as a string, "message" = the message's bytes as data. */
MessageFrame CreateMessage(const std::string& source, const std::string& message);

} // namespace Kovalen::IPC
