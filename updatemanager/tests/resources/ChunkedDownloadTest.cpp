/*
 * Exercises the differential path of DownloaderBackgrounder. When a request names a chunked
 * (zchunk) form of the image, the downloader fetches that form's header, reuses matching chunks
 * from a seed file in the product's chunk cache, fetches the rest by HTTP range requests and
 * expands the result into the requested image. Releases builds two related images and their
 * chunked files, Request wires them into a request against an in-process server, and each test
 * reads the server's request log and byte counts. An unusable chunked form falls back to one fetch
 * of the plain image with one warning.
 */
#include "ChunkedDownload.h"

#include <gtest/gtest.h>

extern "C" {
#include <zck.h>
}

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "ChunkCache.h"
#include "Downloader.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "ProductDescriptionFactory.h"
#include "ScopedEnvironmentVariable.h"
#include "TempDir.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::LogCapture;
using Kovalen::Test::ReadFile;
using Kovalen::Test::ScopedEnvironmentVariable;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;
using Resource = Kovalen::Test::HttpTestServer::Resource;
using Data = DownloaderBackgrounder::Data;
namespace fs = boost::filesystem;

namespace
{

// Seeded Mersenne Twister bytes: one seed always gives the same bytes, so release 2 is built
// deterministically by splicing fresh blocks into release 1.
std::string Random(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

bool WaitFor(const std::function<bool()>& condition)
{
    // Twenty seconds allows each case to build and move multi-megabyte chunked files on a busy
    // machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A chunked file made by the library, with what a product description says of its header.
struct Chunked
{
    std::string bytes;
    std::uint64_t headerSize = 0;
    std::string headerDigest;
};

Chunked MakeChunked(const std::string& data, const fs::path& path, int chunkHash)
{
    Chunked result;
    // The file is written through a descriptor, then reopened for reading to learn the header
    // length and digest that a product description would carry.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    zckCtx* context = zck_create();
    EXPECT_TRUE(zck_init_write(context, fd));
    // A negative chunkHash leaves the library's default chunk digest type in place.
    if (chunkHash >= 0)
    {
        EXPECT_TRUE(zck_set_ioption(context, ZCK_HASH_CHUNK_TYPE, chunkHash));
    }
    EXPECT_EQ(zck_write(context, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_TRUE(zck_close(context));
    zck_free(&context);
    ::close(fd);

    fd = ::open(path.c_str(), O_RDONLY);
    context = zck_create();
    EXPECT_TRUE(zck_init_read(context, fd));
    result.headerSize = static_cast<std::uint64_t>(zck_get_header_length(context));
    // The digest string is allocated by the library, copied into the result, then released with
    // free.
    char* digest = zck_get_header_digest(context);
    result.headerDigest = digest;
    std::free(digest);
    // More than ten chunks means the 3 MB image is split finely enough that a local change leaves
    // most chunks shared between releases.
    EXPECT_GT(zck_get_chunk_count(context), 10);
    zck_free(&context);
    ::close(fd);
    result.bytes = ReadFile(path);
    return result;
}

// Release 1 and release 2 of an image: 2 is 1 with a block inserted and a block rewritten.
struct Releases
{
    std::string image1 = Random(3000000, 1);
    std::string image2;
    Chunked chunked1;
    Chunked chunked2;

    Releases(const TempDir& dir, int chunkHash = ZCK_HASH_SHA256)
    {
        // Release 2 is 3,040,000 bytes: 40,000 new bytes inserted at offset 700,000, then 20,000
        // bytes at offset 2,000,000 of the new image (1,960,000 of the old) overwritten;
        // everything else shifts but keeps its content.
        image2 = image1.substr(0, 700000) + Random(40000, 2) + image1.substr(700000);
        image2.replace(2000000, 20000, Random(20000, 3));
        chunked1 = MakeChunked(image1, dir / "1.zck", chunkHash);
        chunked2 = MakeChunked(image2, dir / "2.zck", chunkHash);
    }
};

// A downloader's request for release 2 served by server, with cache as the chunk folder.
Data Request(const HttpTestServer& server, const TempDir& dir, const Releases& releases)
{
    Data request;
    request.url = server.Url("/2.dmg");
    request.file = dir / "Downloads" / "Product.dmg";
    // checksum and expectedSize describe the plain image, while the chunked members describe
    // release 2's chunked file, whose header the downloader must match against headerSize and
    // headerSha256.
    request.checksum = Md5(releases.image2);
    request.expectedSize = static_cast<std::int64_t>(releases.image2.size());
    request.chunked.href = server.Url("/2.dmg.zck");
    request.chunked.headerSize = releases.chunked2.headerSize;
    request.chunked.headerSha256 = releases.chunked2.headerDigest;
    request.chunkCache = dir / "cache";
    return request;
}

DownloadState Download(DownloaderBackgrounder& downloader, const Data& request)
{
    downloader.StartDownload(request);
    EXPECT_TRUE(WaitFor([&] { return downloader.HasStopped(); }));
    // The state is read once HasStopped holds, or after the wait times out, in which case the
    // failed EXPECT reports it.
    return downloader.mDownloadState;
}

void Seed(const TempDir& dir, const Releases& releases)
{
    fs::create_directories(dir / "cache");
    // Release 1's chunked file under the seed name stands for the installed release that chunks
    // can be copied from.
    WriteFile(dir / "cache" / ChunkCache::kSeedName, releases.chunked1.bytes);
}

std::size_t CountRanges(const std::string& range)
{
    // Ranges in a Range header are comma-separated: bytes=0-9,20-29 counts 2, and an empty header
    // counts 0.
    return range.empty() ? 0 : static_cast<std::size_t>(std::count(range.begin(), range.end(), ',')) + 1;
}

std::size_t RequestsFor(const HttpTestServer& server, const std::string& target)
{
    std::size_t count = 0;
    for (const auto& request : server.Requests())
        count += request.target == target ? 1 : 0;
    return count;
}

} // namespace

TEST(ChunkedDownloadTest, SeedLeavesOnlyTheChangedChunksToFetch)
{
    // Both digest types that the chunked tool writes.
    for (const int chunkHash : {static_cast<int>(ZCK_HASH_SHA256), -1})
    {
        SCOPED_TRACE(chunkHash);
        TempDir dir;
        const Releases releases(dir, chunkHash);
        HttpTestServer server;
        server.Serve("/2.dmg", releases.image2);
        server.Serve("/2.dmg.zck", releases.chunked2.bytes);
        Seed(dir, releases);
        const Data request = Request(server, dir, releases);

        DownloaderBackgrounder downloader("Product");
        ASSERT_EQ(Download(downloader, request), kDownloadComplete);
        EXPECT_EQ(ReadFile(request.file), releases.image2);
        EXPECT_EQ(downloader.mComputedChecksum, Md5(releases.image2));
        EXPECT_DOUBLE_EQ(downloader.mDownloadProgress, 1.0);

        // The header, then the changed chunks in one request of several ranges; never the image.
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        // The first request asks exactly for the header, bytes 0 through headerSize − 1, as the
        // description gave it.
        EXPECT_EQ(requests[0].range, "bytes=0-" + std::to_string(releases.chunked2.headerSize - 1));
        EXPECT_GE(CountRanges(requests[1].range), 2u);
        EXPECT_EQ(RequestsFor(server, "/2.dmg"), 0u);
        // Only the inserted and rewritten regions, about 60 KB of 3 MB, need fetching, so staying
        // under a quarter of the chunked file confirms the seed supplied the rest.
        EXPECT_LT(server.BodyBytesSent(), static_cast<std::int64_t>(releases.chunked2.bytes.size() / 4));

        // The assembled file waits for the installation that makes it the seed.
        EXPECT_EQ(ReadFile(dir / "cache" / ChunkCache::kReadyName), releases.chunked2.bytes);
        EXPECT_FALSE(fs::exists(dir / "cache" / ChunkCache::kDownloadName));
        // Called as an installation would: the ready file becomes the seed and the ready name is
        // freed.
        ChunkCache::PromoteReady(dir / "cache");
        EXPECT_EQ(ReadFile(dir / "cache" / ChunkCache::kSeedName), releases.chunked2.bytes);
        EXPECT_FALSE(fs::exists(dir / "cache" / ChunkCache::kReadyName));
    }
}

TEST(ChunkedDownloadTest, DamagedSeedChunkIsFetchedInstead)
{
    TempDir dir;
    Releases releases(dir);
    HttpTestServer server;
    server.Serve("/2.dmg", releases.image2);
    server.Serve("/2.dmg.zck", releases.chunked2.bytes);
    // A byte of a chunk that both releases share, far from what changed.
    releases.chunked1.bytes[releases.chunked1.headerSize + 300000] ^= 0x55;
    Seed(dir, releases);
    const Data request = Request(server, dir, releases);

    LogCapture capture({{"download", ELogLevel::Warning}});
    DownloaderBackgrounder downloader("Product");
    ASSERT_EQ(Download(downloader, request), kDownloadComplete);
    EXPECT_EQ(ReadFile(request.file), releases.image2);
    EXPECT_EQ(RequestsFor(server, "/2.dmg"), 0u);
    EXPECT_TRUE(capture.Messages("download").empty());
    // Still far less than the whole chunked file.
    EXPECT_LT(server.BodyBytesSent(), static_cast<std::int64_t>(releases.chunked2.bytes.size() / 3));
}

TEST(ChunkedDownloadTest, ReleaseAssembledBeforeAFailedInstallationIsNotFetchedAgain)
{
    TempDir dir;
    const Releases releases(dir);
    HttpTestServer server;
    server.Serve("/2.dmg", releases.image2);
    server.Serve("/2.dmg.zck", releases.chunked2.bytes);
    Seed(dir, releases);
    // A ready file equal to release 2's chunked file stands for a download assembled before an
    // installation that failed, so it was never promoted.
    WriteFile(dir / "cache" / ChunkCache::kReadyName, releases.chunked2.bytes);
    const Data request = Request(server, dir, releases);

    DownloaderBackgrounder downloader("Product");
    ASSERT_EQ(Download(downloader, request), kDownloadComplete);
    EXPECT_EQ(ReadFile(request.file), releases.image2);
    // The header alone.
    ASSERT_EQ(server.Requests().size(), 1u);
    // Exactly the header's bytes were sent: the ready file's chunks cover the whole image, so no
    // chunk request follows.
    EXPECT_EQ(server.BodyBytesSent(), static_cast<std::int64_t>(releases.chunked2.headerSize));
    EXPECT_EQ(ReadFile(dir / "cache" / ChunkCache::kReadyName), releases.chunked2.bytes);
}

TEST(ChunkedDownloadTest, WithoutSeedTheChunkedFileIsTransferredOnce)
{
    TempDir dir;
    const Releases releases(dir);
    HttpTestServer server;
    server.Serve("/2.dmg", releases.image2);
    server.Serve("/2.dmg.zck", releases.chunked2.bytes);
    const Data request = Request(server, dir, releases);

    DownloaderBackgrounder downloader("Product");
    ASSERT_EQ(Download(downloader, request), kDownloadComplete);
    EXPECT_EQ(ReadFile(request.file), releases.image2);
    EXPECT_EQ(RequestsFor(server, "/2.dmg"), 0u);
    // The chunked file once, and a few hundred bytes of part headers.
    EXPECT_LE(server.BodyBytesSent(), static_cast<std::int64_t>(releases.chunked2.bytes.size()) + 1024);
    EXPECT_EQ(ReadFile(dir / "cache" / ChunkCache::kReadyName), releases.chunked2.bytes);
}

TEST(ChunkedDownloadTest, ServersThatLimitRangesStillServeTheChunkedForm)
{
    struct Case
    {
        const char* name;
        bool ranges;
        bool multipleRanges;
        const char* logPrefix;
    };
    const Case cases[] = {
        {"one range per request", true, false, "The server answers one range per request for "},
        {"no ranges", false, false, "The server does not answer range requests for "},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        TempDir dir;
        const Releases releases(dir);
        HttpTestServer server;
        server.Serve("/2.dmg", releases.image2);
        Resource chunked;
        chunked.body = releases.chunked2.bytes;
        chunked.ranges = test.ranges;
        chunked.multipleRanges = test.multipleRanges;
        server.Serve("/2.dmg.zck", chunked);
        Seed(dir, releases);
        const Data request = Request(server, dir, releases);

        LogCapture capture({{"download", ELogLevel::Info}});
        DownloaderBackgrounder downloader("Product");
        ASSERT_EQ(Download(downloader, request), kDownloadComplete);
        EXPECT_EQ(ReadFile(request.file), releases.image2);
        EXPECT_EQ(RequestsFor(server, "/2.dmg"), 0u);
        // Each case must log at Info a line starting with its prefix, so reduced server support is
        // reported rather than silently worked around.
        EXPECT_TRUE(Kovalen::Test::AnyStartsWith(capture.Messages("download"), test.logPrefix));
        if (test.ranges)
        {
            // After the refused request of several ranges, one range per request.
            const auto requests = server.Requests();
            // At least four requests: the header, the refused request for several ranges, and two
            // or more single-range requests.
            ASSERT_GE(requests.size(), 4u);
            EXPECT_GE(CountRanges(requests[1].range), 2u);
            for (std::size_t i = 2; i < requests.size(); ++i)
                EXPECT_EQ(CountRanges(requests[i].range), 1u) << requests[i].range;
        }
    }
}

TEST(ChunkedDownloadTest, UnusableChunkedFormFallsBackToTheImage)
{
    struct Case
    {
        const char* name;
        std::function<void(Releases&, Data&)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"a chunk that does not match its digest",
         [](Releases& releases, Data&) {
             // Inside the inserted block, which the seed cannot provide.
             releases.chunked2.bytes[releases.chunked2.headerSize + 720000] ^= 0x55;
         },
         "the chunk at byte "},
        {"a header that does not match the description's digest",
         [](Releases&, Data& request) { request.chunked.headerSha256 = std::string(64, '0'); },
         "its header does not match the digest in the product description"},
        {"a header whose bytes differ from what its digest covers",
         [](Releases& releases, Data&) { releases.chunked2.bytes[releases.chunked2.headerSize - 10] ^= 0x01; },
         "its header does not match the digest in the product description"},
        {"a header of another size than the description's",
         [](Releases&, Data& request) { request.chunked.headerSize -= 1; },
         "its header does not match the digest in the product description"},
        {"a header larger than allowed",
         [](Releases&, Data& request) { request.chunked.headerSize = ChunkedDownload::kMaxHeaderSize + 1; },
         "its header of "},
        {"an index for an image of another size",
         [](Releases& releases, Data& request) {
             // The image grows by one byte and the request follows it, while the chunked file
             // still expands to 3,040,000 bytes, one short of the expected 3,040,001.
             releases.image2 += "x";
             request.expectedSize += 1;
             request.checksum = Md5(releases.image2);
         },
         "its index expands to "},
        {"a chunked file that is missing", [](Releases&, Data& request) { request.chunked.href += ".gone"; },
         "the server answered HTTP 404"},
        {"an address that cannot be parsed",
         [](Releases&, Data& request) { request.chunked.href = "http://127.0.0.1:99999999/2.dmg.zck"; }, ""},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        TempDir dir;
        Releases releases(dir);
        HttpTestServer server;
        Data request = Request(server, dir, releases);
        // Spoiling comes after Request took release 2's real header size and digest and before
        // Serve, so the server hands out the spoiled bytes while the request still describes the
        // unspoiled file.
        test.spoil(releases, request);
        server.Serve("/2.dmg", releases.image2);
        server.Serve("/2.dmg.zck", releases.chunked2.bytes);
        Seed(dir, releases);

        LogCapture capture({{"download", ELogLevel::Warning}});
        DownloaderBackgrounder downloader("Product");
        ASSERT_EQ(Download(downloader, request), kDownloadComplete);
        EXPECT_EQ(ReadFile(request.file), releases.image2);
        // Exactly one fetch of the plain image follows the fallback.
        EXPECT_EQ(RequestsFor(server, "/2.dmg"), 1u);
        const auto messages = capture.Messages("download");
        // Exactly one warning says why the differential download was skipped; rfind from position
        // 0 tests that it starts with the expected text.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("Differential download of \"" + request.file.string() + "\" not used: " +
                                        test.reason,
                                    0),
                  0u)
            << messages[0];
        // Nothing of the unusable form is kept; the seed stays for the next release.
        EXPECT_FALSE(fs::exists(dir / "cache" / ChunkCache::kDownloadName));
        EXPECT_FALSE(fs::exists(dir / "cache" / ChunkCache::kReadyName));
        EXPECT_EQ(ReadFile(dir / "cache" / ChunkCache::kSeedName), releases.chunked1.bytes);
    }
}

TEST(ChunkedDownloadTest, CutTransferResumesWithoutFetchingAChunkAgain)
{
    TempDir dir;
    const Releases releases(dir);
    HttpTestServer server;
    server.Serve("/2.dmg", releases.image2);
    Resource chunked;
    chunked.body = releases.chunked2.bytes;
    chunked.cutAfter = 1000000; // the header's answer is shorter; the chunks' answer is cut
    chunked.cutRequests = 2;
    server.Serve("/2.dmg.zck", chunked);
    const Data request = Request(server, dir, releases);

    {
        DownloaderBackgrounder downloader("Product");
        // The first run ends interrupted with progress above 20%, yet no target image exists,
        // since none is expanded from an incomplete chunked file.
        ASSERT_EQ(Download(downloader, request), kDownloadInterrupted);
        EXPECT_FALSE(fs::exists(request.file));
        EXPECT_GT(downloader.mDownloadProgress, 0.2);
    }
    const std::int64_t firstRun = server.BodyBytesSent();
    ASSERT_GE(firstRun, 1000000);

    // A new downloader, as after a restart of the updater.
    DownloaderBackgrounder downloader("Product");
    ASSERT_EQ(Download(downloader, request), kDownloadComplete);
    EXPECT_EQ(ReadFile(request.file), releases.image2);
    const auto requests = server.Requests();
    // Three requests in all: the header and the cut chunk request of the first run, then a single
    // resumed request; the header is not fetched again.
    ASSERT_EQ(requests.size(), 3u);
    // The header lies in the partial file already; the resumed request starts past what arrived.
    const std::string resumed = requests[2].range;
    // substr(6) drops "bytes=" so stoll reads the range's start, which must lie beyond the header
    // plus 900,000 bytes, close to the 1,000,000 bytes that arrived.
    EXPECT_GT(std::stoll(resumed.substr(6)), static_cast<long long>(releases.chunked2.headerSize) + 900000)
        << resumed;
    // At most the chunk that was cut is fetched twice.
    EXPECT_LE(server.BodyBytesSent(),
              static_cast<std::int64_t>(releases.chunked2.bytes.size()) + 2 * 1024 + ChunkedDownload::kMaxChunkSize / 64);
}

TEST(ChunkedDownloadTest, StopEndsADifferentialTransferWithinASecond)
{
    TempDir dir;
    const Releases releases(dir);
    HttpTestServer server;
    server.Serve("/2.dmg", releases.image2);
    Resource chunked;
    chunked.body = releases.chunked2.bytes;
    // 4096 bytes every 50 ms keeps the transfer running long after the first progress is seen.
    chunked.drip = std::chrono::milliseconds(50);
    chunked.dripChunk = 4096;
    server.Serve("/2.dmg.zck", chunked);
    const Data request = Request(server, dir, releases);

    DownloaderBackgrounder downloader("Product");
    downloader.StartDownload(request);
    ASSERT_TRUE(WaitFor([&] { return downloader.mDownloadProgress > 0.0; }));
    const auto start = std::chrono::steady_clock::now();
    downloader.StopDownload(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(downloader.mDownloadState, kDownloadInterrupted);
    EXPECT_FALSE(fs::exists(request.file));
    // The partial chunked file stays in the cache under the download name for a later resume,
    // while no image file is created.
    EXPECT_TRUE(fs::exists(dir / "cache" / ChunkCache::kDownloadName));
}

TEST(ChunkedDownloadTest, DescriptionReadsTheChunkedFormOnlyWhenWellFormed)
{
    const std::string digest(64, 'a');
    struct Case
    {
        const char* chunked; // JSON of the "chunked" member; empty: none
        bool expected;
    };
    // Boost's property tree keeps JSON numbers and strings alike as text, so "1200" reads as 1200;
    // a size of -5, 0 or 12.5, a relative or missing href, a short digest and a non-object member
    // are refused, while an unknown extra member is ignored.
    const Case cases[] = {
        {"", false},
        {R"({"href": "http://h/p.zck", "header_size": 1200, "header_sha256": "DIGEST"})", true},
        {R"({"href": "http://h/p.zck", "header_size": "1200", "header_sha256": "DIGEST"})", true},
        {R"({"header_size": 1200, "header_sha256": "DIGEST"})", false},
        {R"({"href": "p.zck", "header_size": 1200, "header_sha256": "DIGEST"})", false},
        {R"({"href": "http://h/p.zck", "header_size": -5, "header_sha256": "DIGEST"})", false},
        {R"({"href": "http://h/p.zck", "header_size": 0, "header_sha256": "DIGEST"})", false},
        {R"({"href": "http://h/p.zck", "header_size": 12.5, "header_sha256": "DIGEST"})", false},
        {R"({"href": "http://h/p.zck", "header_size": 1200, "header_sha256": "abc"})", false},
        {R"({"href": "http://h/p.zck", "header_size": 1200, "header_sha256": "DIGEST", "x": [1]})", true},
        {R"("text")", false},
    };
    for (const Case& test : cases)
    {
        // DIGEST stands for the 64-character digest so the literals stay short; the "abc" case has
        // no placeholder and keeps its short digest.
        std::string chunked = test.chunked;
        const std::size_t at = chunked.find("DIGEST");
        if (at != std::string::npos)
            chunked.replace(at, 6, digest);
        std::string json = R"({"product_sku": "S", "name": "N", "permalink": "http://h/p.dmg", )"
                           R"("version": "1.0", "resources_site_link": "http://h")";
        if (!chunked.empty())
            json += ", \"chunked\": " + chunked;
        json += "}";
        std::istringstream in(json);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(in, tree);
        ProductDescription description;
        // Create succeeds in every case: a missing or malformed chunked member leaves chunked
        // unset without rejecting the description.
        ASSERT_TRUE(ProductDescriptionFactory().Create("S", "", tree, description)) << json;
        EXPECT_EQ(description.chunked.IsSet(), test.expected) << json;
        if (test.expected)
        {
            EXPECT_EQ(description.chunked.href, "http://h/p.zck");
            EXPECT_EQ(description.chunked.headerSize, 1200u);
            EXPECT_EQ(description.chunked.headerSha256, digest);
        }
    }
}

TEST(ChunkedDownloadTest, CacheFolderFollowsXdgAndRefusesUnsafeSkus)
{
    const ScopedEnvironmentVariable home("HOME", "/home/someone");
    {
        const ScopedEnvironmentVariable cache("XDG_CACHE_HOME", "/var/cache/someone");
        EXPECT_EQ(ChunkCache::Folder("DEMO-1"), fs::path("/var/cache/someone/updater/DEMO-1"));
        // Empty, dot, dot-dot, slash-bearing and space-bearing SKUs all give an empty path, so no
        // folder is built outside the cache root or under an awkward name.
        for (const char* sku : {"", ".", "..", "a/b", "../x", "a b"})
            EXPECT_TRUE(ChunkCache::Folder(sku).empty()) << sku;
    }
    // A relative XDG_CACHE_HOME is ignored and the folder falls back to HOME/.cache.
    const ScopedEnvironmentVariable relative("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(ChunkCache::Folder("DEMO-1"), fs::path("/home/someone/.cache/updater/DEMO-1"));
}
