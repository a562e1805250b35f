/*
 * Builds a product image from its chunked form instead of downloading the image whole. Run checks
 * the limits and calls Assemble, which keeps or fetches the header of download.zck, verifies it
 * against the description's SHA-256 digest, checks the index, marks chunks already written, copies
 * chunks found in the seed or ready files, and fetches only the missing byte runs through
 * ChunkWriter. Expand then decompresses the file into the image while taking its MD5.
 * mTransferred, mDone and mNeeded feed the shared progress value through Publish. Fallback carries
 * a reason and deletes download.zck; Interrupted leaves it for the next run to resume.
 */
#include "ChunkedDownload.h"

extern "C"
{
#include <zck.h>
}

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>
#include <Poco/SHA1Engine.h>
#include <Poco/SHA2Engine.h>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ChunkCache.h"
#include "FileDescriptor.h"
#include "HttpClient.h"
#include "Log.h"
#include "MultipartByteRanges.h"

namespace Kovalen::UpdateManager
{

namespace
{

namespace fs = boost::filesystem;

struct ZckFree
{
    // zck_free takes the address of the context pointer, so the parameter's own copy is handed
    // over.
    void operator()(zckCtx* context) const { zck_free(&context); }
};
using ZckPtr = std::unique_ptr<zckCtx, ZckFree>;

// The library reports through its error texts; its own printing to standard error is turned off.
void QuietLibrary()
{
    static std::once_flag once;
    // Done once per process, by whichever thread gets here first.
    std::call_once(once, [] { zck_set_log_level(ZCK_LOG_NONE); });
}

std::string TakeText(char* text)
{
    // Copes with a null text and releases the library's allocation, so the caller holds only the
    // std::string.
    std::string result = text != nullptr ? text : "";
    std::free(text);
    return result;
}

bool WriteAllAt(int fd, const char* data, std::size_t size, std::int64_t offset)
{
    // Loops over short writes at advancing offsets; an interrupted call is retried, while an error
    // or a zero-byte write fails. pwrite leaves the descriptor's position untouched.
    while (size > 0)
    {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool ReadAllAt(int fd, char* data, std::size_t size, std::int64_t offset)
{
    while (size > 0)
    {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return means the file ended before size bytes, so a read past the end counts as
        // failure.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// A compressed integer of the chunked format at data[i]: seven bits a byte, least significant
// first, the last byte marked by its top bit.
std::optional<std::uint64_t> ReadCompressedInt(const unsigned char* data, std::size_t size, std::size_t& i)
{
    std::uint64_t value = 0;
    // Example: bytes 0x05 0x81 give 5 + (1 << 7) = 133, ending at the second byte; 0x85 alone
    // gives 5. Nine bytes without a marked one, or running out of data, give nullopt. i is left
    // after the last byte taken.
    for (int shift = 0; i < size && shift < 63; shift += 7)
    {
        const unsigned char byte = data[i++];
        value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) != 0)
            return value;
    }
    return std::nullopt;
}

// Whether the file begins with the header the description vouches for.
bool HeaderMatches(int fd, const ProductDescription::ChunkedForm& form)
{
    constexpr std::size_t kDigestSize = 32;
    unsigned char lead[64] = {};
    // Only the first 64 bytes, or the whole header if it is shorter, are read for the lead.
    const std::size_t leadRead =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof lead, form.headerSize));
    if (!ReadAllAt(fd, reinterpret_cast<char*>(lead), leadRead, 0) || leadRead < 5 ||
        std::memcmp(lead, "\0ZCK1", 5) != 0)
    {
        return false;
    }
    // After the five magic bytes come the hash type and the length of the header past its digest,
    // then the 32-byte digest. Example: with one byte for each integer the digest sits at 7, so
    // rest must equal headerSize - 39.
    std::size_t i = 5;
    const std::optional<std::uint64_t> hashType = ReadCompressedInt(lead, leadRead, i);
    const std::optional<std::uint64_t> rest = ReadCompressedInt(lead, leadRead, i);
    const std::size_t digestAt = i;
    if (!hashType || *hashType != ZCK_HASH_SHA256 || !rest || digestAt + kDigestSize > leadRead ||
        digestAt + kDigestSize + *rest != form.headerSize)
    {
        return false;
    }
    Poco::DigestEngine::Digest announced(lead + digestAt, lead + digestAt + kDigestSize);
    // The digest the file announces must equal the description's before any hashing, so a header
    // of another release is turned down after one read.
    if (Poco::DigestEngine::digestToHex(announced) != form.headerSha256)
        return false;

    // The computed hash covers the lead up to the digest and then everything after the digest up
    // to headerSize, read in 1 MiB steps.
    Poco::SHA2Engine sha256(Poco::SHA2Engine::SHA_256);
    sha256.update(lead, digestAt);
    std::vector<char> buffer(1 << 20);
    const std::uint64_t from = digestAt + kDigestSize;
    for (std::uint64_t done = from; done < form.headerSize;)
    {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), form.headerSize - done));
        if (!ReadAllAt(fd, buffer.data(), n, static_cast<std::int64_t>(done)))
            return false;
        sha256.update(buffer.data(), n);
        done += n;
    }
    return Poco::DigestEngine::digestToHex(sha256.digest()) == form.headerSha256;
}

// A header context whose lead and header have been read from fd and verified against the
// description's length and SHA-256 digest; null when they do not verify.
ZckPtr OpenVerified(int fd, const ProductDescription::ChunkedForm& form)
{
    QuietLibrary();
    // Checked here first (the library leaks a little on its own path for a header that differs):
    // the lead names SHA-256 and the header size, and the digest covers the header without itself.
    if (!HeaderMatches(fd, form))
        return nullptr;

    ZckPtr context(zck_create());
    // pread and pwrite leave the file position alone; it is still set to 0 so the library starts
    // reading at the lead.
    if (!context || ::lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    // The library is given the same length and digest, so its own reading checks the header again.
    if (!zck_set_ioption(context.get(), ZCK_VAL_HEADER_HASH_TYPE, ZCK_HASH_SHA256) ||
        !zck_set_ioption(context.get(), ZCK_VAL_HEADER_LENGTH, static_cast<ssize_t>(form.headerSize)) ||
        !zck_set_soption(context.get(), ZCK_VAL_HEADER_DIGEST, form.headerSha256.data(),
                         form.headerSha256.size()))
    {
        return nullptr;
    }
    // On success the context holds the index, which CheckIndex and LoadChunks walk next.
    if (!zck_init_adv_read(context.get(), fd) || !zck_read_lead(context.get()) ||
        !zck_read_header(context.get()))
    {
        return nullptr;
    }
    return context;
}

// A chunk's digest as the index writes it, taken with the index's hash type.
class ChunkHash
{
public:
    explicit ChunkHash(int type)
    {
        // Callers check Supported first: for any other type mEngine stays null and the other
        // members cannot be used.
        switch (type)
        {
        case ZCK_HASH_SHA1:
            mEngine = std::make_unique<Poco::SHA1Engine>();
            break;
        case ZCK_HASH_SHA256:
            mEngine = std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_256);
            break;
        case ZCK_HASH_SHA512:
            mEngine = std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_512);
            break;
        case ZCK_HASH_SHA512_128:
            mEngine = std::make_unique<Poco::SHA2Engine>(Poco::SHA2Engine::SHA_512);
            mKeep = 16;
            break;
        default:
            break;
        }
    }
    // The bounds are the first and last type the constructor builds an engine for.
    static bool Supported(int type) { return type >= ZCK_HASH_SHA1 && type <= ZCK_HASH_SHA512_128; }
    void Reset() { mEngine->reset(); }
    void Update(const char* data, std::size_t size) { mEngine->update(data, size); }
    std::string Hex()
    {
        Poco::DigestEngine::Digest digest = mEngine->digest();
        // SHA-512/128 digests are the first 16 bytes of SHA-512: 64 bytes cut to 16 give 32 hex
        // digits.
        if (mKeep > 0 && digest.size() > mKeep)
            digest.resize(mKeep);
        return Poco::DigestEngine::digestToHex(digest);
    }

private:
    std::unique_ptr<Poco::DigestEngine> mEngine;
    std::size_t mKeep = 0;
};

// Hands what an output stream receives to a function; the function refusing fails the stream.
class CallbackBuffer : public std::streambuf
{
public:
    explicit CallbackBuffer(std::function<bool(const char*, std::size_t)> consume)
        : mConsume(std::move(consume))
    {
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        // Once the function has refused, every later write is refused too; returning fewer bytes
        // than asked makes the stream fail.
        if (mFailed || !mConsume(data, static_cast<std::size_t>(size)))
        {
            mFailed = true;
            return 0;
        }
        mCount += size;
        return size;
    }
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        // Whatever is asked, the position reported is the count of bytes accepted, so tellp on the
        // stream gives the bytes taken so far.
        return pos_type(static_cast<off_type>(mCount));
    }

private:
    std::function<bool(const char*, std::size_t)> mConsume;
    std::streamsize mCount = 0;
    bool mFailed = false;
};

struct Chunk
{
    // start is the chunk's offset in the chunked file; valid means the bytes at that place are
    // known to match digest.
    std::int64_t start = 0;
    std::int64_t size = 0; // compressed: bytes in the chunked file
    std::string digest;
    bool valid = false;
};

} // namespace

// The chunked file being assembled: its verified header and the table of its non-empty chunks.
class ChunkedDownload::Target
{
public:
    // The descriptor is borrowed and must stay open; the context is owned and freed with the
    // Target.
    Target(int fd, ZckPtr context) : mFd(fd), mContext(std::move(context)) {}

    zckCtx* Context() const { return mContext.get(); }

    /** Checks that the index describes an image of imageSize bytes in a file of bounded size.
        Fills reason when it does not.
    */
    bool CheckIndex(std::uint64_t headerSize, std::int64_t imageSize, std::string& reason) const
    {
        zckCtx* context = mContext.get();
        if (!ChunkHash::Supported(zck_get_chunk_hash_type(context)))
        {
            reason = "its chunk digests are of an unknown type";
            return false;
        }
        // Between 1 and 16,777,216 chunks are accepted.
        const ssize_t count = zck_get_chunk_count(context);
        if (count < 1 || count > (1 << 24))
        {
            reason = "its index has an implausible number of chunks";
            return false;
        }
        // zstd never grows data by more than a small fraction; anything beyond is no honest file.
        const std::int64_t maxEnd =
            static_cast<std::int64_t>(headerSize) + imageSize + imageSize / 8 + (1 << 20);
        std::int64_t expanded = 0;
        for (zckChunk* chunk = zck_get_first_chunk(context); chunk != nullptr;
             chunk = zck_get_next_chunk(chunk))
        {
            const ssize_t start = zck_get_chunk_start(chunk);
            const ssize_t compressed = zck_get_chunk_comp_size(chunk);
            const ssize_t size = zck_get_chunk_size(chunk);
            // No chunk may start inside the header or end past maxEnd. Example: a 1,000-byte
            // header and an 83,886,080-byte image give maxEnd = 1,000 + 83,886,080 + 10,485,760 +
            // 1,048,576 = 95,421,416.
            if (start < static_cast<ssize_t>(headerSize) || compressed < 0 || size < 0 ||
                compressed > kMaxChunkSize || size > kMaxChunkSize || start + compressed > maxEnd)
            {
                reason = "its index names a chunk outside the bounds of the image";
                return false;
            }
            // The first chunk is the compression dictionary: it is not part of the image.
            if (zck_get_chunk_number(chunk) > 0)
                expanded += size;
        }
        // The data chunks' uncompressed sizes must sum to the image size exactly; Expand checks
        // the same size on its output.
        if (expanded != imageSize)
        {
            reason = "its index expands to " + std::to_string(expanded) + " bytes instead of " +
                     std::to_string(imageSize);
            return false;
        }
        return true;
    }

    /** Reads the chunk table from the context: which chunks are present and valid. */
    void LoadChunks()
    {
        // Chunks of no compressed bytes are left out; the rest are sorted by start, the order
        // Feed's binary search and MissingRuns' joining rely on. Only a library value of 1 marks a
        // chunk valid.
        mChunks.clear();
        for (zckChunk* chunk = zck_get_first_chunk(mContext.get()); chunk != nullptr;
             chunk = zck_get_next_chunk(chunk))
        {
            Chunk entry;
            entry.start = zck_get_chunk_start(chunk);
            entry.size = zck_get_chunk_comp_size(chunk);
            if (entry.size == 0)
                continue;
            entry.digest = TakeText(zck_get_chunk_digest(chunk));
            entry.valid = zck_get_chunk_valid(chunk) == 1;
            mChunks.push_back(std::move(entry));
        }
        std::sort(mChunks.begin(), mChunks.end(),
                  [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
    }

    std::vector<Chunk>& Chunks() { return mChunks; }

    std::size_t MissingCount() const
    {
        return static_cast<std::size_t>(
            std::count_if(mChunks.begin(), mChunks.end(), [](const Chunk& c) { return !c.valid; }));
    }

    /** The byte runs of missing chunks, adjacent chunks joined: first and last byte of each. */
    std::vector<std::pair<std::int64_t, std::int64_t>> MissingRuns() const
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> runs;
        for (const Chunk& chunk : mChunks)
        {
            if (chunk.valid)
                continue;
            // Example: missing chunks at 100 (50 bytes) and 150 (30 bytes) give one run 100-179; a
            // valid chunk between them would split it.
            if (!runs.empty() && runs.back().second + 1 == chunk.start)
                runs.back().second = chunk.start + chunk.size - 1;
            else
                runs.emplace_back(chunk.start, chunk.start + chunk.size - 1);
        }
        return runs;
    }

    int Fd() const { return mFd; }

    /** Marks valid the chunks that an earlier run (or a whole transfer) left in the file. False when
        stopped.
    */
    bool FindPresent(ChunkHash& hash, const std::function<bool()>& stop)
    {
        struct stat info
        {
        };
        // If the file cannot be measured, nothing is marked and every chunk stays missing.
        if (::fstat(mFd, &info) != 0)
            return true;
        std::vector<char> buffer(kPiece);
        for (Chunk& chunk : mChunks)
        {
            if (stop())
                return false;
            // A chunk reaching past the end of the file cannot be whole and is not read.
            if (chunk.valid || chunk.start + chunk.size > info.st_size)
                continue;
            chunk.valid = Matches(mFd, chunk.start, chunk, hash, buffer, -1);
        }
        return true;
    }

    /** Copies from the seed every missing chunk it holds, each checked against this file's digest
        as it is copied. Returns the digests the seed holds; false in stopped when stopped.
    */
    std::unordered_set<std::string> TakeFromSeed(const fs::path& seedPath, ChunkHash& hash,
                                                 const std::function<bool()>& stop, bool& stopped)
    {
        // The returned set holds every digest in the seed, used or not; Assemble uses it to leave
        // seed chunks out of the progress.
        std::unordered_set<std::string> digests;
        stopped = false;
        FileDescriptor fd(::open(seedPath.c_str(), O_RDONLY | O_CLOEXEC));
        ZckPtr seed(zck_create());
        if (fd.Get() < 0 || !seed || !zck_init_read(seed.get(), fd.Get()))
        {
            buildLog("download", ELogLevel::Warning, "Ignoring the unreadable seed ", seedPath);
            return digests;
        }
        // Digests of different hash types cannot be compared, so such a seed gives nothing.
        if (zck_get_chunk_hash_type(seed.get()) != zck_get_chunk_hash_type(mContext.get()))
            return digests;
        // Maps a seed digest to its start and compressed size; for a digest that occurs twice, the
        // first chunk is kept.
        std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> where;
        for (zckChunk* chunk = zck_get_first_chunk(seed.get()); chunk != nullptr;
             chunk = zck_get_next_chunk(chunk))
        {
            const ssize_t size = zck_get_chunk_comp_size(chunk);
            if (size <= 0)
                continue;
            std::string digest = TakeText(zck_get_chunk_digest(chunk));
            digests.insert(digest);
            where.emplace(std::move(digest),
                          std::make_pair(static_cast<std::int64_t>(zck_get_chunk_start(chunk)),
                                         static_cast<std::int64_t>(size)));
        }
        std::vector<char> buffer(kPiece);
        for (Chunk& chunk : mChunks)
        {
            if (stop())
            {
                stopped = true;
                return digests;
            }
            const auto found = chunk.valid ? where.end() : where.find(chunk.digest);
            // A chunk is copied only when the seed has its digest with the same compressed size.
            if (found == where.end() || found->second.second != chunk.size)
                continue;
            // The seed's bytes are hashed against this file's digest while being copied; on a
            // mismatch the copied bytes stay but the chunk stays missing, to be overwritten when
            // it is fetched.
            chunk.valid = Matches(fd.Get(), found->second.first, chunk, hash, buffer, mFd);
        }
        return digests;
    }

private:
    static constexpr std::size_t kPiece = 1 << 20;

    // Whether the chunk's bytes at offset in fd match its digest; copies them to the chunk's place
    // in copyTo as they are read, unless copyTo is -1.
    static bool Matches(int fd, std::int64_t offset, const Chunk& chunk, ChunkHash& hash,
                        std::vector<char>& buffer, int copyTo)
    {
        // The hash restarts for each chunk; any failed read or write counts as no match.
        hash.Reset();
        for (std::int64_t done = 0; done < chunk.size;)
        {
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), chunk.size - done));
            if (!ReadAllAt(fd, buffer.data(), n, offset + done))
                return false;
            if (copyTo >= 0 && !WriteAllAt(copyTo, buffer.data(), n, chunk.start + done))
                return false;
            hash.Update(buffer.data(), n);
            done += static_cast<std::int64_t>(n);
        }
        return hash.Hex() == chunk.digest;
    }

    int mFd;
    ZckPtr mContext;
    std::vector<Chunk> mChunks;
};

// Writes the bytes of a response into the chunks they belong to, and marks a chunk valid once all
// its bytes arrived in order and match its digest. Bytes of valid chunks, of the header or of a
// chunk whose start was not seen are dropped.
class ChunkedDownload::ChunkWriter
{
public:
    ChunkWriter(Target& target, int hashType) : mTarget(target), mHash(hashType) {}

    bool Feed(std::int64_t offset, const char* data, std::size_t size)
    {
        std::vector<Chunk>& chunks = mTarget.Chunks();
        while (size > 0)
        {
            // upper_bound finds the first chunk starting after offset, so only the one before it
            // can hold offset. Example: chunks at 100 (50 bytes) and 150 (30 bytes), offset 160:
            // the chunk at 150 takes 20 bytes; offset 90 skips 10 bytes up to 100.
            auto next = std::upper_bound(chunks.begin(), chunks.end(), offset,
                                         [](std::int64_t value, const Chunk& c) { return value < c.start; });
            // With no chunk holding offset and none after it, the rest of the data is dropped.
            std::size_t skip = size;
            if (next != chunks.begin())
            {
                const std::size_t index = static_cast<std::size_t>(next - chunks.begin()) - 1;
                Chunk& chunk = chunks[index];
                const std::int64_t end = chunk.start + chunk.size;
                if (offset < end)
                {
                    const std::size_t n = static_cast<std::size_t>(
                        std::min<std::int64_t>(static_cast<std::int64_t>(size), end - offset));
                    if (!Write(index, chunk, offset, data, n))
                        return false;
                    offset += static_cast<std::int64_t>(n);
                    data += n;
                    size -= n;
                    continue;
                }
            }
            if (next != chunks.end())
                skip = static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(size), next->start - offset));
            offset += static_cast<std::int64_t>(skip);
            data += skip;
            size -= skip;
        }
        return true;
    }

    /** A response ended: a chunk it left half-written is missing still. */
    void EndResponse() { mCurrent = kNone; }

    bool Failed() const { return !mFailure.empty(); }
    const std::string& Failure() const { return mFailure; }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    bool Write(std::size_t index, Chunk& chunk, std::int64_t offset, const char* data, std::size_t size)
    {
        // Bytes of a chunk already valid are dropped and the feed goes on.
        if (chunk.valid)
            return true;
        // A chunk is written only from its first byte on, in order; bytes that continue no started
        // chunk and begin mid-chunk are dropped, and that chunk stays missing.
        if (mCurrent != index || offset != chunk.start + mHave)
        {
            if (offset != chunk.start)
            {
                mCurrent = kNone;
                return true;
            }
            mCurrent = index;
            mHave = 0;
            mHash.Reset();
        }
        // Bytes go straight to their place in the file; the digest decides only whether the chunk
        // counts as valid.
        if (!WriteAllAt(mTarget.Fd(), data, size, offset))
        {
            mFailure = std::string("the chunked file cannot be written: ") + std::strerror(errno);
            return false;
        }
        mHash.Update(data, size);
        mHave += static_cast<std::int64_t>(size);
        if (mHave < chunk.size)
            return true;
        mCurrent = kNone;
        // A finished chunk with the wrong digest ends the chunked download with a reason instead
        // of a retry.
        if (mHash.Hex() != chunk.digest)
        {
            mFailure = "the chunk at byte " + std::to_string(chunk.start) + " does not match its digest";
            return false;
        }
        chunk.valid = true;
        return true;
    }

    Target& mTarget;
    ChunkHash mHash;
    // The index of the chunk being written and how many of its bytes have arrived; kNone when no
    // chunk is in progress.
    std::size_t mCurrent = kNone;
    std::int64_t mHave = 0;
    std::string mFailure;
};

// client and progress are kept by reference and must outlive the object.
ChunkedDownload::ChunkedDownload(HttpClient& client, std::function<bool()> stopRequested,
                                 std::atomic<double>& progress)
    : mClient(client), mStopRequested(std::move(stopRequested)), mProgress(progress)
{
}

ChunkedDownload::~ChunkedDownload() = default;

ChunkedDownload::Outcome ChunkedDownload::Fail(std::string reason)
{
    mReason = std::move(reason);
    return Outcome::Fallback;
}

void ChunkedDownload::Publish()
{
    // Example: 30 MiB done of 120 MiB needed publishes 0.25; the value is capped at 1 and is 0
    // while nothing is needed.
    mProgress = mNeeded <= 0 ? 0.0 : std::min(1.0, static_cast<double>(mDone) / static_cast<double>(mNeeded));
}

ChunkedDownload::Outcome ChunkedDownload::Run(const ProductDescription::ChunkedForm& form,
                                              const boost::filesystem::path& folder,
                                              const boost::filesystem::path& image, std::int64_t imageSize)
{
    // Every counter is reset, so one object can run several downloads in turn.
    mReason.clear();
    mImageChecksum.clear();
    mTransferred = 0;
    mDone = 0;
    mNeeded = 0;
    mStopped = false;
    mImageSize = imageSize;

    if (form.headerSize > kMaxHeaderSize)
        return Fail("its header of " + std::to_string(form.headerSize) + " bytes is larger than allowed");
    if (imageSize <= 0)
        return Fail("the image size is unknown");
    boost::system::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return Fail("the cache folder cannot be made: " + error.message());

    const fs::path zck = folder / ChunkCache::kDownloadName;
    Outcome outcome = Outcome::Fallback;
    try
    {
        outcome = Assemble(form, folder);
        if (outcome == Outcome::Complete)
            outcome = Expand(form, zck, image, imageSize);
    }
    catch (const std::exception& e)
    {
        // An unparsable address or a file-system failure: the image may still be reachable.
        const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
        // Poco's what() gives only the exception's name, so its displayText is used for the
        // reason.
        outcome = Fail(poco != nullptr ? poco->displayText() : e.what());
    }
    // The client goes on serving the image's downloads.
    mClient.RequestingRanges({});
    // A form that cannot be used is not kept: it must not seed or resume anything.
    if (outcome == Outcome::Fallback)
        fs::remove(zck, error);
    // After Complete or Interrupted, download.zck stays in the folder, and a later run resumes
    // from its chunks.
    return outcome;
}

ChunkedDownload::Outcome ChunkedDownload::Assemble(const ProductDescription::ChunkedForm& form,
                                                   const boost::filesystem::path& folder)
{
    const fs::path zck = folder / ChunkCache::kDownloadName;
    // No O_TRUNC: bytes an earlier run wrote are kept to be verified and reused.
    FileDescriptor fd(::open(zck.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.Get() < 0)
        return Fail("the chunked file cannot be opened: " + std::string(std::strerror(errno)));
    struct stat info
    {
    };
    if (::fstat(fd.Get(), &info) != 0)
        return Fail("the chunked file cannot be measured: " + std::string(std::strerror(errno)));

    ZckPtr context;
    // A file shorter than the header cannot hold it and goes straight to a fresh fetch.
    if (static_cast<std::uint64_t>(info.st_size) >= form.headerSize)
        context = OpenVerified(fd.Get(), form);
    if (!context)
    {
        // Whatever the file held is dropped before the header is fetched again.
        if (::ftruncate(fd.Get(), 0) != 0)
            return Fail("the chunked file cannot be emptied: " + std::string(std::strerror(errno)));
        // If the server ignores the range and sends the whole file, FetchHeader stores it whole;
        // the second OpenVerified checks the header either way.
        const Outcome outcome = FetchHeader(form, fd.Get());
        if (outcome != Outcome::Complete)
            return outcome;
        context = OpenVerified(fd.Get(), form);
        if (!context)
            return Fail("its header does not match the digest in the product description");
    }

    Target target(fd.Get(), std::move(context));
    std::string reason;
    if (!target.CheckIndex(form.headerSize, mImageSize, reason))
        return Fail(reason);

    // What an earlier run wrote (or a whole file) counts; then what the seed holds.
    target.LoadChunks();
    ChunkHash hash(zck_get_chunk_hash_type(target.Context()));
    if (!target.FindPresent(hash, mStopRequested))
        return Outcome::Interrupted;
    // The installed release's chunked file, and one assembled earlier whose installation has not
    // happened (or failed): the same release is then fetched again without a byte of its chunks.
    std::unordered_set<std::string> seedDigests;
    // The seed is tried first, then the ready file; once nothing is missing, neither is opened. A
    // failed existence check counts as no file.
    for (const char* name : {ChunkCache::kSeedName, ChunkCache::kReadyName})
    {
        const fs::path seedPath = folder / name;
        boost::system::error_code error;
        if (target.MissingCount() == 0 || !fs::exists(seedPath, error))
            continue;
        bool stopped = false;
        std::unordered_set<std::string> digests =
            target.TakeFromSeed(seedPath, hash, mStopRequested, stopped);
        if (stopped)
            return Outcome::Interrupted;
        seedDigests.insert(digests.begin(), digests.end());
    }

    std::int64_t earlier = 0; // fetched by earlier runs: valid, and not in the seed
    std::int64_t missing = 0;
    for (const Chunk& chunk : target.Chunks())
    {
        if (!chunk.valid)
            missing += chunk.size;
        else if (seedDigests.count(chunk.digest) == 0)
            earlier += chunk.size;
    }
    // Seed chunks count neither as needed nor as done. Example: 10 MiB from an earlier run, 40 KiB
    // of header fetched now and 20 MiB missing give mNeeded of 30 MiB plus 40 KiB and mDone of 10
    // MiB plus 40 KiB.
    mNeeded = earlier + mTransferred + missing;
    mDone = earlier + mTransferred;
    Publish();
    buildLog("download", ELogLevel::Info, "Chunked form of ", form.href, ": ", target.MissingCount(), " of ",
             target.Chunks().size(), " chunks (", missing, " bytes) to fetch");

    if (target.MissingCount() > 0)
    {
        ChunkWriter writer(target, zck_get_chunk_hash_type(target.Context()));
        // Set by FetchMissing when the server answers a single range with the whole file.
        mWholeAnswered = false;
        const Outcome outcome = FetchMissing(form, target, writer);
        if (outcome != Outcome::Complete)
            return outcome;
        if (mWholeAnswered)
        {
            // The server sent the whole file: its index and chunks are checked once more from it.
            const Outcome fetched = FetchWhole(form, fd.Get(), true);
            if (fetched != Outcome::Complete)
                return fetched;
            // The whole file replaced all earlier bytes, so its header is verified again and its
            // chunks are checked against their digests by FindPresent.
            ZckPtr reread = OpenVerified(fd.Get(), form);
            if (!reread)
                return Fail("its header does not match the digest in the product description");
            Target whole(fd.Get(), std::move(reread));
            whole.LoadChunks();
            if (!whole.FindPresent(hash, mStopRequested))
                return Outcome::Interrupted;
            // Any chunk of the whole file that fails its digest rejects the chunked form.
            if (whole.MissingCount() > 0)
                return Fail("the whole chunked file does not match its digests");
        }
    }
    ::fsync(fd.Get());
    return Outcome::Complete;
}

bool ChunkedDownload::ReadBody(const std::function<bool(const char*, std::size_t)>& consume)
{
    bool refused = false;
    CallbackBuffer buffer(
        [&](const char* data, std::size_t size)
        {
            // Counted as received before consume runs, so progress includes bytes that consume
            // then refuses.
            mTransferred += static_cast<std::int64_t>(size);
            mDone += static_cast<std::int64_t>(size);
            if (!consume(data, size))
            {
                refused = true;
                return false;
            }
            return true;
        });
    std::ostream out(&buffer);
    while (mClient.HasBytesToRead())
    {
        const std::int64_t n = mClient.Read(out);
        // A refusal ends the read at once; callers tell it apart from a broken transfer by their
        // own flags.
        if (refused)
            return false;
        Publish();
        // A stop is checked after each read and recorded in mStopped, which callers use to answer
        // Interrupted.
        if (mStopRequested())
        {
            mStopped = true;
            return false;
        }
        // A read that brought nothing while bytes were still expected counts as a broken transfer.
        if (n == 0)
            return false;
    }
    return mClient.GetResult() == kResultComplete;
}

ChunkedDownload::Outcome ChunkedDownload::SetupFailed()
{
    // A stop or a lost connection leaves the file to resume; any other failed setup rejects the
    // chunked form with the HTTP status.
    if (mStopRequested() || mClient.GetResult() == kResultConnectionError)
        return Outcome::Interrupted;
    return Fail("the server answered HTTP " + std::to_string(mClient.GetStatus()));
}

ChunkedDownload::Outcome ChunkedDownload::FetchHeader(const ProductDescription::ChunkedForm& form, int fd)
{
    const std::int64_t headerSize = static_cast<std::int64_t>(form.headerSize);
    // Example: a header of 4,096 bytes is asked for as the range 0-4095.
    mClient.StartingAt(0).RequestingRanges("0-" + std::to_string(headerSize - 1)).Setup(form.href);
    if (!mClient.HasSetupSucceeded())
        return SetupFailed();
    // 200 means the range was ignored and the body is the whole file, which FetchWhole reads from
    // this same answer.
    if (mClient.GetStatus() == 200)
        return FetchWhole(form, fd, true);
    // The answer must start at byte 0 and, by the length the client reports, hold exactly the
    // header.
    if (mClient.GetBodyOffset() != 0 || mClient.GetResourceLength() - mClient.GetBodyOffset() != headerSize)
        return Fail("the server answered the request for its header with other bytes");
    std::int64_t offset = 0;
    const bool complete = ReadBody(
        [&](const char* data, std::size_t size)
        {
            if (!WriteAllAt(fd, data, size, offset))
                return false;
            offset += static_cast<std::int64_t>(size);
            return true;
        });
    // A stop or a body that ended short is an interruption; a whole body that was still not taken
    // means a write failed.
    if (!complete)
        return mStopped || offset < headerSize ? Outcome::Interrupted : Fail("its header cannot be written");
    return Outcome::Complete;
}

ChunkedDownload::Outcome ChunkedDownload::FetchWhole(const ProductDescription::ChunkedForm& form, int fd,
                                                     bool alreadyAnswered)
{
    if (!alreadyAnswered)
    {
        mClient.StartingAt(0).RequestingRanges({}).Setup(form.href);
        if (!mClient.HasSetupSucceeded())
            return SetupFailed();
    }
    buildLog("download", ELogLevel::Warning, "The server does not answer range requests for ", form.href,
             "; fetching the whole chunked file");
    // The same bound CheckIndex puts on a chunk's end; the announced length is checked first, the
    // bytes actually received while reading.
    const std::int64_t limit =
        static_cast<std::int64_t>(form.headerSize) + mImageSize + mImageSize / 8 + (1 << 20);
    const std::int64_t length = mClient.GetResourceLength() - mClient.GetBodyOffset();
    if (length > limit)
        return Fail("the chunked file is larger than its image allows");
    // The whole file replaces whatever chunks were there.
    if (::ftruncate(fd, 0) != 0)
        return Fail("the chunked file cannot be emptied: " + std::string(std::strerror(errno)));
    // Progress now counts the whole file, at least 1 byte, on top of what this run already
    // transferred.
    mNeeded = std::max<std::int64_t>(length, 1) + mTransferred;
    mDone = mTransferred;
    std::int64_t offset = 0;
    bool tooLong = false;
    const bool complete = ReadBody(
        [&](const char* data, std::size_t size)
        {
            if (offset + static_cast<std::int64_t>(size) > limit)
            {
                tooLong = true;
                return false;
            }
            if (!WriteAllAt(fd, data, size, offset))
                return false;
            offset += static_cast<std::int64_t>(size);
            return true;
        });
    if (tooLong)
        return Fail("the chunked file is larger than its image allows");
    if (!complete)
        return Outcome::Interrupted;
    // The answered whole file has been read, so the flag no longer points at an unread body.
    mWholeAnswered = false;
    return Outcome::Complete;
}

ChunkedDownload::Outcome ChunkedDownload::FetchMissing(const ProductDescription::ChunkedForm& form,
                                                       Target& target, ChunkWriter& writer)
{
    // multiple drops to one range per request once the server shows it cannot answer several;
    // fruitless counts answers in a row that completed no chunk.
    bool multiple = true;
    int fruitless = 0;
    for (;;)
    {
        const auto runs = target.MissingRuns();
        if (runs.empty())
            return Outcome::Complete;
        // At most kMaxRangesPerRequest runs are asked for at once, the lowest first; the rest come
        // in later rounds.
        const std::size_t count = multiple ? std::min(runs.size(), kMaxRangesPerRequest) : 1;
        std::string ranges;
        std::int64_t asked = 0;
        for (std::size_t i = 0; i < count; ++i)
        {
            if (i > 0)
                ranges += ',';
            // Example: runs 100-179 and 300-349 give "100-179,300-349" with asked = 80 + 50 = 130.
            ranges += std::to_string(runs[i].first) + "-" + std::to_string(runs[i].second);
            asked += runs[i].second - runs[i].first + 1;
        }
        const std::size_t missingBefore = target.MissingCount();

        mClient.StartingAt(0).RequestingRanges(ranges).Setup(form.href);
        if (!mClient.HasSetupSucceeded())
            return SetupFailed();
        if (mClient.GetStatus() == 200)
        {
            // Several ranges answered with the whole file: the server is asked again one range at
            // a time.
            if (count > 1)
            {
                // The answer is left unread; the next request starts on a fresh connection.
                buildLog("download", ELogLevel::Info, "The server answers one range per request for ",
                         form.href);
                multiple = false;
                continue;
            }
            // One range answered with the whole file: Assemble then reads that answer through
            // FetchWhole.
            mWholeAnswered = true;
            return Outcome::Complete;
        }

        // Part headers and delimiters cost a little beyond the bytes asked for; no more is read.
        const std::int64_t limit = asked + 512 * static_cast<std::int64_t>(count) + 4096;
        std::int64_t received = 0;
        bool tooLong = false;
        const auto bounded = [&](std::size_t size)
        {
            received += static_cast<std::int64_t>(size);
            tooLong = received > limit;
            return !tooLong;
        };

        bool complete = false;
        bool malformed = false;
        // A multipart answer carries its own offset for each part; a single-range answer gives its
        // offset through GetBodyOffset.
        if (const std::optional<std::string> boundary = MultipartBoundary(mClient.GetContentType()))
        {
            MultipartParser parser(*boundary, [&](std::int64_t offset, const char* data, std::size_t size)
                                   { return writer.Feed(offset, data, size); });
            complete = ReadBody([&](const char* data, std::size_t size)
                                { return bounded(size) && parser.Feed(data, size); });
            malformed = parser.IsMalformed();
        }
        else
        {
            std::int64_t offset = mClient.GetBodyOffset();
            complete = ReadBody(
                [&](const char* data, std::size_t size)
                {
                    if (!bounded(size) || !writer.Feed(offset, data, size))
                        return false;
                    offset += static_cast<std::int64_t>(size);
                    return true;
                });
        }
        // A chunk cut off by the end of this answer must start over in the next one.
        writer.EndResponse();

        // The order matters: a write or digest failure comes first, then an oversized answer, then
        // a malformed one, and only then a broken transfer.
        if (writer.Failed())
            return Fail(writer.Failure());
        if (tooLong)
            return Fail("the server sent more than the chunks asked for");
        if (malformed)
        {
            // A malformed answer to a single range cannot be cured by asking differently.
            if (!multiple)
                return Fail("the server's answer to a range request is malformed");
            buildLog("download", ELogLevel::Info, "The server's answer with several ranges is malformed; ",
                     "asking for one range per request from ", form.href);
            multiple = false;
            continue;
        }
        if (!complete)
            return Outcome::Interrupted;
        // Two answers in a row that complete no missing chunk end the download, so a server
        // sending other bytes cannot keep it looping.
        if (target.MissingCount() >= missingBefore)
        {
            if (++fruitless >= 2)
                return Fail("the server's answers do not bring the chunks asked for");
        }
        else
        {
            fruitless = 0;
        }
    }
}

ChunkedDownload::Outcome ChunkedDownload::Expand(const ProductDescription::ChunkedForm& form,
                                                 const boost::filesystem::path& zck,
                                                 const boost::filesystem::path& image, std::int64_t imageSize)
{
    // The chunked file is opened afresh and its header verified once more, giving a new context
    // for zck_read.
    FileDescriptor in(::open(zck.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0)
        return Fail("the chunked file cannot be opened: " + std::string(std::strerror(errno)));
    ZckPtr context = OpenVerified(in.Get(), form);
    if (!context)
        return Fail("its header does not match the digest in the product description");

    // Written beside the image and moved into place whole, so that no half-expanded file is ever
    // taken for a partial download of the image.
    const fs::path partial = image.string() + ".expanding";
    // O_TRUNC clears what an earlier, interrupted expansion left.
    FileDescriptor out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.Get() < 0)
        return Fail("the image cannot be written: " + std::string(std::strerror(errno)));

    boost::system::error_code error;
    Poco::MD5Engine md5;
    std::vector<char> buffer(1 << 20);
    std::int64_t written = 0;
    for (;;)
    {
        if (mStopRequested())
        {
            fs::remove(partial, error);
            return Outcome::Interrupted;
        }
        // zck_read returns decompressed image bytes, 0 at the end and a negative count on error.
        const ssize_t n = zck_read(context.get(), buffer.data(), buffer.size());
        if (n < 0)
        {
            const std::string text = zck_get_error(context.get());
            fs::remove(partial, error);
            return Fail("it cannot be expanded: " + text);
        }
        if (n == 0)
            break;
        // The size bound is checked before writing, so the output does not grow past imageSize.
        if (written + n > imageSize ||
            !WriteAllAt(out.Get(), buffer.data(), static_cast<std::size_t>(n), written))
        {
            fs::remove(partial, error);
            return Fail(written + n > imageSize
                            ? "it expands to more than the image's size"
                            : "the image cannot be written: " + std::string(std::strerror(errno)));
        }
        // The MD5 is taken while writing, in the same hex form Check::ComputeChecksum gives, so no
        // second pass over the image is needed.
        md5.update(buffer.data(), static_cast<std::size_t>(n));
        written += n;
    }
    if (written != imageSize)
    {
        fs::remove(partial, error);
        return Fail("it expands to " + std::to_string(written) + " bytes instead of " +
                    std::to_string(imageSize));
    }
    // The data reach the disk before the rename makes the image visible under its name.
    if (::fsync(out.Get()) != 0)
    {
        fs::remove(partial, error);
        return Fail("the image cannot be written: " + std::string(std::strerror(errno)));
    }
    // rename puts the whole image in place in one step, replacing any file of that name.
    fs::rename(partial, image, error);
    if (error)
    {
        fs::remove(partial, error);
        return Fail("the image cannot be put in place: " + error.message());
    }
    // mImageChecksum is set only once the image is in place.
    mImageChecksum = Poco::DigestEngine::digestToHex(md5.digest());
    return Outcome::Complete;
}

} // namespace Kovalen::UpdateManager
