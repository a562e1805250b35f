#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ProductDescription.h"

namespace Kovalen::UpdateManager
{

class HttpClient;

/** Downloads a release through its chunked form: verifies the form's header against the digest the
    product description gives, takes every chunk the seed (the installed release's chunked file)
    already has, fetches the missing chunks with range requests (several per request while the
    server answers multipart/byteranges, one per request otherwise) and expands the result into the
    image file.

    The chunked file is assembled in the product's cache folder and kept there across interruptions
    and restarts, so a chunk that was written is never fetched again. A server that ignores ranges
    gets the whole chunked file asked for; anything that makes the chunked form unusable (a header
    that does not verify, an implausible index, a chunk that does not match its digest) ends the run
    with Outcome::Fallback and a reason, and the caller downloads the image instead. Sizes are
    bounded by the image size the description announces, so a hostile form costs bandwidth at most.

    Runs on the downloader's worker thread; writes the progress fraction that the owner polls.
*/
class ChunkedDownload
{
public:
    enum class Outcome
    {
        Complete,    // the image file holds exactly imageSize bytes expanded from a verified form
        Interrupted, // stopped, cut or no connection: the next run resumes
        Fallback     // the chunked form cannot be used: Reason() says why
    };

    static constexpr std::uint64_t kMaxHeaderSize = 64ull << 20;
    static constexpr std::int64_t kMaxChunkSize = 64ll << 20;
    static constexpr std::size_t kMaxRangesPerRequest = 64;

    ChunkedDownload(HttpClient& client, std::function<bool()> stopRequested, std::atomic<double>& progress);
    ~ChunkedDownload();

    ChunkedDownload(const ChunkedDownload&) = delete;
    ChunkedDownload& operator=(const ChunkedDownload&) = delete;

    /** Assembles the chunked form in folder and expands it into image (replaced only once complete). */
    Outcome Run(const ProductDescription::ChunkedForm& form, const boost::filesystem::path& folder,
                const boost::filesystem::path& image, std::int64_t imageSize);

    /** Why the last run fell back. */
    const std::string& Reason() const { return mReason; }

    /** MD5 text of the image written by a complete run. */
    const std::string& ImageChecksum() const { return mImageChecksum; }

    /** Response body bytes received by the last run. */
    std::int64_t BytesTransferred() const { return mTransferred; }

private:
    class Target;
    class ChunkWriter;

    Outcome Fail(std::string reason);
    Outcome SetupFailed();
    Outcome Assemble(const ProductDescription::ChunkedForm& form, const boost::filesystem::path& folder);
    Outcome FetchHeader(const ProductDescription::ChunkedForm& form, int fd);
    Outcome FetchWhole(const ProductDescription::ChunkedForm& form, int fd, bool alreadyAnswered);
    Outcome FetchMissing(const ProductDescription::ChunkedForm& form, Target& target, ChunkWriter& writer);
    Outcome Expand(const ProductDescription::ChunkedForm& form, const boost::filesystem::path& zck,
                   const boost::filesystem::path& image, std::int64_t imageSize);
    bool ReadBody(const std::function<bool(const char*, std::size_t)>& consume);
    void Publish();

    HttpClient& mClient;
    std::function<bool()> mStopRequested;
    std::atomic<double>& mProgress;
    std::string mReason;
    std::string mImageChecksum;
    std::int64_t mImageSize = 0;
    std::int64_t mTransferred = 0;
    std::int64_t mDone = 0;   // bytes counted as transferred, earlier runs' included
    std::int64_t mNeeded = 0; // bytes that must be transferred, earlier runs' included
    bool mStopped = false;
    bool mWholeAnswered = false; // the last range request was answered with the whole file
};

} // namespace Kovalen::UpdateManager
