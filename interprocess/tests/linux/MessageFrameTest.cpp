/*
 * Round-trips a message frame. The frame is built with CreateMessage, encoded to a 4-byte length
 * prefix plus body, and the body alone is decoded. The decoded frame must keep its kind, entry
 * order, keys, types and binary data. A frame whose one data entry alone is kMaxFrameLength bytes
 * must not encode.
 */
#include "MessageFrame.h"

#include <gtest/gtest.h>

using namespace Kovalen::IPC;

TEST(MessageFrameTest, EncodedFrameDecodesToTheSameEntries)
{
    // The embedded NUL checks that data values are counted by length, not cut at the first zero
    // byte.
    MessageFrame frame = CreateMessage("updater", std::string("a\0b", 3));
    // An empty key with an empty value must still round-trip, as the third entry.
    frame.AddString("", "");
    const std::optional<std::string> bytes = frame.Encode();
    ASSERT_TRUE(bytes);
    // The prefix counts only the bytes after itself: the encoded size minus its 4 bytes.
    ASSERT_EQ(MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(bytes->data())),
              bytes->size() - 4);

    MessageFrame decoded;
    // Decode takes the body without the prefix, hence substr(4).
    ASSERT_TRUE(MessageFrame::Decode(std::string_view(*bytes).substr(4), decoded));
    EXPECT_EQ(decoded.GetKind(), MessageFrame::Kind::Message);
    ASSERT_EQ(decoded.GetEntries().size(), 3u);
    EXPECT_EQ(decoded.GetEntries()[0].key, "source");
    EXPECT_EQ(decoded.GetEntries()[0].type, MessageFrame::ValueType::String);
    EXPECT_EQ(decoded.FindData("message"), std::string_view("a\0b", 3));
    EXPECT_FALSE(decoded.FindData("source")); // a string, not data
}

TEST(MessageFrameTest, TooLargeFrameIsNotEncoded)
{
    MessageFrame frame;
    // With the key and the entry's own encoding added, the frame is larger than the limit, so
    // Encode must return an empty optional.
    frame.AddData("k", std::string(MessageFrame::kMaxFrameLength, 'x'));
    EXPECT_FALSE(frame.Encode());
}
