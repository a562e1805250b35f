/*
 * Tests MultipartParser and MultipartBoundary. MultipartParser splits a multipart/byteranges body
 * into payload callbacks that carry each part's byte offset. MultipartBoundary pulls the boundary
 * out of a Content-Type value. The Parse helper feeds a body in fixed-size chunks so each test can
 * show that results don't depend on how the body is split, and it reads IsMalformed after feeding.
 */
#include "MultipartByteRanges.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace Kovalen::UpdateManager;

namespace
{

// Feeds body in pieces of step bytes; returns the bytes received per offset and whether every
// piece was taken.
bool Parse(const std::string& body, std::size_t step, std::map<std::int64_t, std::string>& parts,
           bool& malformed)
{
    // Offset just past the last byte received; -1 means no part has started yet.
    std::int64_t expected = -1;
    MultipartParser parser("XyZ", [&](std::int64_t offset, const char* data, std::size_t size) {
        // Bytes of one part arrive in order: continue the part or start a new one.
        if (offset != expected)
            parts[offset];
        // A chunk that starts where the last one ended is appended to the highest-offset entry.
        // For example, "hello" at 10 split as "hel" and "lo" arrives at offsets 10 and 13; 13
        // equals expected, so "lo" is appended.
        auto& last = offset == expected ? parts.rbegin()->second : parts[offset];
        last.append(data, size);
        expected = offset + static_cast<std::int64_t>(size);
        return true;
    });
    bool ok = true;
    // Feeding stops at the first refused chunk, and the final chunk may be shorter than step.
    for (std::size_t at = 0; at < body.size() && ok; at += step)
        ok = parser.Feed(body.data() + at, std::min(step, body.size() - at));
    malformed = parser.IsMalformed();
    return ok;
}

} // namespace

TEST(MultipartByteRangesTest, SplitsPartsHoweverTheBodyArrives)
{
    // A preamble CRLF comes first. Then come part 10-14 holding "hello" and a part with a
    // lowercase header whose data "--X" starts like a delimiter but isn't one. The body ends with
    // the closing delimiter and an epilogue that must not appear in any part.
    const std::string body = "\r\n--XyZ\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Range: bytes 10-14/100\r\n\r\nhello"
                             "\r\n--XyZ\r\ncontent-range: bytes 50-52/100\r\n\r\n--X"
                             "\r\n--XyZ--\r\nepilogue";
    // Steps of 1, 7 and the whole body put chunk edges inside headers, delimiters and data.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, body.size()})
    {
        std::map<std::int64_t, std::string> parts;
        bool malformed = true;
        EXPECT_TRUE(Parse(body, step, parts, malformed)) << step;
        EXPECT_FALSE(malformed);
        EXPECT_EQ(parts, (std::map<std::int64_t, std::string>{{10, "hello"}, {50, "--X"}})) << step;
    }
}

TEST(MultipartByteRangesTest, MalformedBodiesAreRefusedWithinBounds)
{
    const std::string cases[] = {
        "\r\n--XyZ\r\nContent-Type: x\r\n\r\nhello",                      // no Content-Range
        "\r\n--XyZ\r\nContent-Range: bytes 14-10/100\r\n\r\nhello",        // last before first
        "\r\n--XyZ\r\nContent-Range: items 1-2/3\r\n\r\nhello",            // another unit
        "\r\n--XyZ\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",          // endless line
        std::string(40, '\n') + "junk\r\n" + std::string(20, 'j') + "\n",   // no delimiter at all
    };
    for (const std::string& body : cases)
    {
        std::map<std::int64_t, std::string> parts;
        bool malformed = false;
        // Twenty stray lines follow each bad body; fed in 3-byte chunks, the parse must still end
        // refused and marked malformed.
        std::string many = body;
        for (int i = 0; i < 20; ++i)
            many += "stray line\r\n";
        EXPECT_FALSE(Parse(many, 3, parts, malformed)) << body.substr(0, 60);
        EXPECT_TRUE(malformed);
    }
}

TEST(MultipartByteRangesTest, BoundaryComesOnlyFromMultipartByteranges)
{
    // The type and the parameter name match regardless of case, quotes around the value are
    // removed and later parameters are ignored. A missing or empty boundary, or another media
    // type, gives no value.
    const std::pair<const char*, const char*> cases[] = {
        {"multipart/byteranges; boundary=00000000000000000042", "00000000000000000042"},
        {"Multipart/ByteRanges; BOUNDARY=\"a b\"", "a b"},
        {"multipart/byteranges; boundary=abc; charset=x", "abc"},
        {"multipart/byteranges", nullptr},
        {"application/octet-stream", nullptr},
        {"multipart/byteranges; boundary=", nullptr},
    };
    for (const auto& [type, boundary] : cases)
    {
        const auto found = MultipartBoundary(type);
        if (boundary == nullptr)
            EXPECT_FALSE(found) << type;
        else
            EXPECT_EQ(found.value_or("(none)"), boundary) << type;
    }
}
