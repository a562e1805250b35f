/*
 * Encodes and decodes MessageFrame on the wire: a big-endian length prefix, a kind byte, then
 * typed key/value entries. Encode first sizes the body, so an oversize frame is refused before
 * anything is built. Decode, given only the bytes after the prefix, walks them with a shrinking
 * view, and TakeField checks every length against what is left. CreateMessage builds the two-entry
 * request dictionary that senders use.
 */
#include "MessageFrame.h"

#include "IPCConstants.h"

namespace Kovalen::IPC
{

namespace
{

void AppendU32(std::string& out, std::uint32_t value)
{
    // Most significant byte first: 0x0102A0FF becomes the bytes 01 02 A0 FF, which ReadLength
    // turns back into the same value.
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// Takes a length-prefixed field from the front of rest; false when rest is too short for it.
bool TakeField(std::string_view& rest, std::string& field)
{
    if (rest.size() < 4)
        return false;
    const std::uint32_t length =
        MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(rest.data()));
    rest.remove_prefix(4);
    // The length is compared with the bytes that remain rather than added to an offset, so a huge
    // declared length cannot wrap around and read past the end.
    if (length > rest.size())
        return false;
    field.assign(rest.data(), length);
    rest.remove_prefix(length);
    return true;
}

} // namespace

void MessageFrame::AddString(std::string key, std::string value)
{
    mEntries.push_back({ValueType::String, std::move(key), std::move(value)});
}

void MessageFrame::AddData(std::string key, std::string value)
{
    mEntries.push_back({ValueType::Data, std::move(key), std::move(value)});
}

std::optional<std::string_view> MessageFrame::FindData(std::string_view key) const
{
    for (const Entry& entry : mEntries)
    {
        // A String entry with the same key is skipped; only Data entries count.
        if (entry.type == ValueType::Data && entry.key == key)
            return std::string_view(entry.value);
    }
    return std::nullopt;
}

std::optional<std::string> MessageFrame::Encode() const
{
    // The 1 is the kind byte; each entry adds a type byte, two 4-byte lengths, the key and the
    // value. For CreateMessage("updater", "run x") that is 1 + 22 + 21 = 44. The 64-bit sum is
    // checked against the limit before it is cast to u32.
    std::uint64_t bodyLength = 1;
    for (const Entry& entry : mEntries)
        bodyLength += 1 + 4 + entry.key.size() + 4 + entry.value.size();
    if (bodyLength > kMaxFrameLength)
        return std::nullopt;

    std::string out;
    out.reserve(kLengthPrefixSize + bodyLength);
    AppendU32(out, static_cast<std::uint32_t>(bodyLength));
    out.push_back(static_cast<char>(mKind));
    for (const Entry& entry : mEntries)
    {
        out.push_back(static_cast<char>(entry.type));
        AppendU32(out, static_cast<std::uint32_t>(entry.key.size()));
        out += entry.key;
        AppendU32(out, static_cast<std::uint32_t>(entry.value.size()));
        out += entry.value;
    }
    return out;
}

bool MessageFrame::Decode(std::string_view body, MessageFrame& frame)
{
    if (body.empty())
        return false;
    const auto kind = static_cast<std::uint8_t>(body[0]);
    // Kind values are 0 to 2, so anything above Reply is unknown.
    if (kind > static_cast<std::uint8_t>(Kind::Reply))
        return false;
    frame.mKind = static_cast<Kind>(kind);
    // Cleared so that a frame reused for decoding keeps no entries from its last use.
    frame.mEntries.clear();

    std::string_view rest = body.substr(1);
    while (!rest.empty())
    {
        const auto type = static_cast<std::uint8_t>(rest[0]);
        if (type != static_cast<std::uint8_t>(ValueType::String) &&
            type != static_cast<std::uint8_t>(ValueType::Data))
            return false;
        rest.remove_prefix(1);
        Entry entry{static_cast<ValueType>(type), {}, {}};
        // The entry is added only when both its key and its value fit in what remains.
        if (!TakeField(rest, entry.key) || !TakeField(rest, entry.value))
            return false;
        frame.mEntries.push_back(std::move(entry));
    }
    return true;
}

std::uint32_t MessageFrame::ReadLength(const unsigned char* bytes)
{
    // The caller must supply four readable bytes; the result is not range-checked here.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

MessageFrame CreateMessage(const std::string& source, const std::string& message)
{
    MessageFrame frame(MessageFrame::Kind::Message);
    frame.AddString(kPropertySource, source);
    frame.AddData(kPropertyMessage, message);
    return frame;
}

} // namespace Kovalen::IPC
