/*
 * Reads an HTTP multipart/byteranges body: MultipartBoundary takes the boundary from the
 * Content-Type, and MultipartParser, fed the body in chunks of any size, moves from delimiter line
 * to part headers to raw part bytes and back. Text is gathered line by line up to each '\n', while
 * body bytes go straight to the sink with their offset in the resource, taken from the part's
 * Content-Range. A malformed line sets the malformed flag and makes Feed return false; after the
 * closing delimiter the remaining bytes are ignored.
 */
#include "MultipartByteRanges.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace Kovalen::UpdateManager
{

namespace
{

// "bytes FIRST-LAST/..." of a part: the first byte and the length; nothing when malformed.
std::optional<std::pair<std::int64_t, std::int64_t>> ParsePartRange(const std::string& value)
{
    std::size_t i = 0;
    while (i < value.size() && value[i] == ' ')
        ++i;
    if (value.compare(i, 5, "bytes") != 0)
        return std::nullopt;
    i += 5;
    while (i < value.size() && value[i] == ' ')
        ++i;
    char* end = nullptr;
    errno = 0;
    const long long first = std::strtoll(value.c_str() + i, &end, 10);
    // The first number must be followed directly by '-', must not overflow (errno) and must not be
    // negative; the "/total" after the last number is not checked.
    if (end == value.c_str() + i || *end != '-' || errno != 0 || first < 0)
        return std::nullopt;
    const char* lastText = end + 1;
    const long long last = std::strtoll(lastText, &end, 10);
    if (end == lastText || errno != 0 || last < first)
        return std::nullopt;
    // Inclusive range to length: "bytes 100-199/1000" gives offset 100 and length 100.
    return std::make_pair(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last - first + 1));
}

} // namespace

std::optional<std::string> MultipartBoundary(const std::string& contentType)
{
    std::string lower = contentType;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("multipart/byteranges", 0) != 0)
        return std::nullopt;
    const std::size_t at = lower.find("boundary=");
    if (at == std::string::npos)
        return std::nullopt;
    // Lowercasing keeps the length, so the index found in the lowercased copy points at the same
    // place in the original, whose boundary case is kept.
    std::string boundary = contentType.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    while (!boundary.empty() && std::isspace(static_cast<unsigned char>(boundary.back())))
        boundary.pop_back();
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 200)
        return std::nullopt;
    return boundary;
}

MultipartParser::MultipartParser(const std::string& boundary, Sink sink)
    : mDelimiter("--" + boundary), mSink(std::move(sink))
{
}

bool MultipartParser::Feed(const char* data, std::size_t size)
{
    while (size > 0)
    {
        if (mState == State::Body)
        {
            // Only the bytes left in the part go to the sink: with 10 bytes in hand and 4
            // remaining, 4 are sent and the other 6 are read as delimiter lines.
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(
                static_cast<std::int64_t>(size), mRemaining));
            if (!mSink(mOffset, data, n))
                return false;
            mOffset += static_cast<std::int64_t>(n);
            mRemaining -= static_cast<std::int64_t>(n);
            data += n;
            size -= n;
            if (mRemaining == 0)
                mState = State::Delimiter;
            continue;
        }
        // Bytes after the closing delimiter are accepted and dropped.
        if (mState == State::Done)
            return true;
        const char c = *data++;
        --size;
        if (c != '\n')
        {
            mLine.push_back(c);
            if (mLine.size() > kMaxLine)
                return Malformed();
            continue;
        }
        // CRLF and bare LF line ends are both accepted.
        if (!mLine.empty() && mLine.back() == '\r')
            mLine.pop_back();
        const bool ok = HandleLine();
        mLine.clear();
        if (!ok)
            return false;
    }
    return true;
}

bool MultipartParser::Malformed()
{
    mMalformed = true;
    return false;
}

bool MultipartParser::HandleLine()
{
    if (mState == State::Delimiter)
    {
        if (mLine == mDelimiter)
        {
            mState = State::Headers;
            mHeaderLines = 0;
            mHaveRange = false;
        }
        else if (mLine == mDelimiter + "--")
        {
            mState = State::Done;
        }
        else if (!mLine.empty() && ++mStrayLines > kMaxStrayLines)
        {
            return Malformed();
        }
        return true;
    }
    // Headers of a part.
    if (mLine.empty())
    {
        // A part without a Content-Range has no offset to give its bytes, so it is malformed.
        if (!mHaveRange)
            return Malformed();
        mState = mRemaining > 0 ? State::Body : State::Delimiter;
        return true;
    }
    if (++mHeaderLines > kMaxHeaderLines)
        return Malformed();
    const std::size_t colon = mLine.find(':');
    // Lines without a colon are skipped but have already counted toward the header limit.
    if (colon == std::string::npos)
        return true;
    std::string name = mLine.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name != "content-range")
        return true;
    const auto range = ParsePartRange(mLine.substr(colon + 1));
    if (!range)
        return Malformed();
    // When a part carries several Content-Range headers, the last one wins.
    mOffset = range->first;
    mRemaining = range->second;
    mHaveRange = true;
    return true;
}

} // namespace Kovalen::UpdateManager
