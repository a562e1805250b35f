#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Kovalen::UpdateManager
{

/** The boundary of a multipart/byteranges Content-Type; nothing for any other type. */
std::optional<std::string> MultipartBoundary(const std::string& contentType);

/** Splits a multipart/byteranges body into its parts as it arrives, handing each part's bytes on
    with their offset in the resource (from the part's Content-Range). Lines, header blocks and
    stray lines are bounded, so a malformed answer costs no memory.
*/
class MultipartParser
{
public:
    using Sink = std::function<bool(std::int64_t, const char*, std::size_t)>;

    MultipartParser(const std::string& boundary, Sink sink);

    /** Takes the next bytes of the body. False when they are malformed (IsMalformed) or the sink
        refused its bytes.
    */
    bool Feed(const char* data, std::size_t size);

    bool IsMalformed() const { return mMalformed; }

private:
    static constexpr std::size_t kMaxLine = 1024;
    static constexpr int kMaxHeaderLines = 32;
    static constexpr int kMaxStrayLines = 16;

    enum class State
    {
        Delimiter,
        Headers,
        Body,
        Done
    };

    bool Malformed();
    bool HandleLine();

    const std::string mDelimiter;
    Sink mSink;
    State mState = State::Delimiter;
    std::string mLine;
    int mHeaderLines = 0;
    int mStrayLines = 0;
    bool mHaveRange = false;
    std::int64_t mOffset = 0;
    std::int64_t mRemaining = 0;
    bool mMalformed = false;
};

} // namespace Kovalen::UpdateManager
