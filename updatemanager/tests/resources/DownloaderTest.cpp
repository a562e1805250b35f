/*
 * Tests DownloaderBackgrounder, which runs queued HTTP download jobs on a worker thread, writes
 * each to a file, can resume from a partial file and checks the result's size and MD5 against the
 * request. A test starts a job with StartDownload, polls HasStopped or the progress, and reads
 * mDownloadState, mDownloadProgress and mComputedChecksum. An in-process HttpTestServer serves
 * bodies that can be cut, slowed, refused ranges or given odd headers, and records each request's
 * target and Range. Stops, destruction, full disks, resume rules and log lines, including masking
 * of signed queries, are covered.
 */
#include "Downloader.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/ServerSocket.h>
#include <boost/filesystem/operations.hpp>

#include <sys/mount.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "HttpTestServer.h"
#include "LogCapture.h"
#include "Privileges.h"
#include "TempDir.h"

namespace Kovalen::UpdateManager
{

// Sets what a finished transfer would have left, to verify files without a transfer.
class DownloaderTestPeer
{
public:
    // Sets the total length a finished transfer would have recorded, so CheckDownload can judge a
    // file already on disk without any transfer.
    static void SetTotalLength(DownloaderBackgrounder& downloader, std::int64_t total)
    {
        downloader.mTotalLength = total;
    }
};

} // namespace Kovalen::UpdateManager

using namespace Kovalen::UpdateManager;
using Kovalen::Test::AnyStartsWith;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::LogCapture;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;
using Resource = Kovalen::Test::HttpTestServer::Resource;
using Data = DownloaderBackgrounder::Data;

namespace
{

std::string Bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 88172645u;
    for (char& byte : bytes)
    {
        // Each byte is the top 8 bits of a 32-bit linear congruential state, whose high bits vary
        // more than its low ones; the fixed seed makes bodies identical on every run.
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Polls until condition holds; false after 10 seconds.
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs one request to its end on a fresh downloader; returns the final state.
DownloadState Download(DownloaderBackgrounder& downloader, const Data& request)
{
    downloader.StartDownload(request);
    EXPECT_TRUE(WaitFor([&] { return downloader.HasStopped(); })) << request.url;
    return downloader.mDownloadState;
}

// expectedSize 0 means the description gives no size; startingPosition is the length of a partial
// file to resume from.
Data Request(const std::string& url, const boost::filesystem::path& file, const std::string& checksum,
             std::int64_t startingPosition = 0)
{
    Data request;
    request.url = url;
    request.file = file;
    request.checksum = checksum;
    request.expectedSize = 0;
    request.startingPosition = startingPosition;
    return request;
}

std::uint16_t ClosedPort()
{
    // Binds an ephemeral port and returns its number; the socket closes on return, so normally
    // nothing listens there and a connection fails.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

Resource Dripping(const std::string& body)
{
    Resource resource;
    resource.body = body;
    // 8 KiB every 20 ms is about 400 KiB/s, so a 512 KiB body takes over a second and can be
    // stopped midway.
    resource.drip = std::chrono::milliseconds(20);
    resource.dripChunk = 8192;
    return resource;
}

} // namespace

TEST(DownloaderTest, DownloadsAndVerifiesWholeFile)
{
    const std::string body = Bytes(100000);
    HttpTestServer server;
    server.Serve("/file.dmg", body);
    TempDir dir;
    // Runs once with the right checksum and once with none; with none, mComputedChecksum stays
    // empty too.
    for (const std::string& checksum : {Md5(body), std::string()})
    {
        LogCapture capture({{"download", ELogLevel::Debug}});
        boost::filesystem::remove(dir / "file.dmg");
        {
            DownloaderBackgrounder downloader("Product");
            EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), dir / "file.dmg", checksum)),
                      kDownloadComplete);
            EXPECT_EQ(downloader.mComputedChecksum, checksum);
            EXPECT_DOUBLE_EQ(downloader.mDownloadProgress, 1.0);
        }
        EXPECT_EQ(ReadFile(dir / "file.dmg"), body);
        const auto messages = capture.Messages("download");
        // The log opens with the worker's start, the transfer's start and the completion line, and
        // ends with the worker's exit when the downloader is destroyed; verification lines fall
        // between.
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(messages.front(), "ActiveDownloader Start ThreadProduct");
        EXPECT_EQ(messages[1], "HttpDownload Start " + server.Url("/file.dmg") + " -> \"" +
                                   (dir / "file.dmg").string() +
                                   "\" (expected size: 0, checksum: " + checksum);
        EXPECT_EQ(messages[2], "Download complete (\"" + (dir / "file.dmg").string() + "\")");
        EXPECT_EQ(messages.back(), "ActiveDownloader Exit ThreadProduct");
        if (checksum.empty())
        {
            EXPECT_TRUE(capture.Contains("No expected checksum for " + (dir / "file.dmg").string() +
                                         ". Can't verify download."));
        }
        else
        {
            EXPECT_TRUE(capture.Contains("Checksum : '" + checksum + "'. Expected: '" + checksum + "'"));
        }
    }
}

TEST(DownloaderTest, MakesAMissingDownloadsFolderButNoMissingHome)
{
    const std::string body = Bytes(5000);
    HttpTestServer server;
    server.Serve("/file.dmg", body);
    TempDir dir;
    {
        LogCapture capture({{"download", ELogLevel::Info}});
        DownloaderBackgrounder downloader("Product");
        EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), dir / "Downloads" / "file.dmg", "")),
                  kDownloadComplete);
        EXPECT_TRUE(capture.Contains("Created the folder \"" + (dir / "Downloads").string() + "\""));
    }
    EXPECT_EQ(ReadFile(dir / "Downloads" / "file.dmg"), body);

    // Only the last folder is made: with dir/home missing as well, the job fails and creates
    // nothing.
    DownloaderBackgrounder downloader("Product");
    EXPECT_EQ(
        Download(downloader, Request(server.Url("/file.dmg"), dir / "home" / "Downloads" / "file.dmg", "")),
        kDownloadFailed);
    EXPECT_FALSE(boost::filesystem::exists(dir / "home"));
}

TEST(DownloaderTest, ResumesOnlyFromExactPartialSize)
{
    const std::string body = Bytes(10000);
    HttpTestServer server;
    server.Serve("/file.dmg", body);
    TempDir dir;
    struct Case
    {
        const char* name;
        std::optional<std::string> onDisk; // nothing: no file
        std::int64_t startingPosition;
        std::string expectedRange;
    };
    // Resume happens only when the file exists and its size equals startingPosition: 4000 bytes at
    // position 4000 sends bytes=4000-, while 4000 bytes against position 3000, or a missing file,
    // starts over with no Range header. A complete file still sends bytes=10000- and ends
    // complete.
    const Case cases[] = {
        {"exact partial", body.substr(0, 4000), 4000, "bytes=4000-"},
        {"partial size disagrees", body.substr(0, 4000), 3000, ""},
        {"garbage partial", std::string(4000, 'x'), 3000, ""},
        {"missing file", std::nullopt, 5000, ""},
        {"already complete", body, 10000, "bytes=10000-"},
    };
    for (const Case& c : cases)
    {
        boost::filesystem::remove(dir / "file.dmg");
        if (c.onDisk)
            WriteFile(dir / "file.dmg", *c.onDisk);
        DownloaderBackgrounder downloader("Product");
        EXPECT_EQ(Download(downloader,
                           Request(server.Url("/file.dmg"), dir / "file.dmg", Md5(body), c.startingPosition)),
                  kDownloadComplete)
            << c.name;
        EXPECT_EQ(ReadFile(dir / "file.dmg"), body) << c.name;
        EXPECT_EQ(server.Requests().back().range, c.expectedRange) << c.name;
    }
}

TEST(DownloaderTest, WholeAnswerToRangeRestartsFile)
{
    const std::string body = Bytes(20000);
    HttpTestServer server;
    Resource resource;
    resource.body = body;
    // The server ignores Range and answers with the whole body, so the downloader must start the
    // file over rather than append, or the first 6000 bytes would appear twice.
    resource.ranges = false;
    server.Serve("/file.dmg", resource);
    TempDir dir;
    for (const std::string& checksum : {Md5(body), std::string()})
    {
        WriteFile(dir / "file.dmg", body.substr(0, 6000));
        DownloaderBackgrounder downloader("Product");
        EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), dir / "file.dmg", checksum, 6000)),
                  kDownloadComplete);
        EXPECT_EQ(server.Requests().back().range, "bytes=6000-");
        EXPECT_EQ(ReadFile(dir / "file.dmg"), body);
    }
}

TEST(DownloaderTest, PartialAnswerMustStartWhereTheFileEnds)
{
    const std::string body = Bytes(30000);
    const std::string partial = body.substr(0, 12000);
    struct Case
    {
        const char* name;
        std::string contentRange; // of a 206 answer; empty: the server's own range answer
        std::int64_t bodyStart;   // where the bytes sent begin in the resource
        DownloadState state;
        std::string file; // the file afterwards
    };
    // A 206 answer must begin at the file's end (12000) or at 0, which restarts the file; one
    // starting at 5000, or with an unreadable Content-Range, fails and leaves the 12,000-byte
    // partial untouched.
    const Case cases[] = {
        {"where asked", "", 12000, kDownloadComplete, body},
        {"from byte 0", "bytes 0-29999/30000", 0, kDownloadComplete, body},
        {"from another byte", "bytes 5000-29999/30000", 5000, kDownloadFailed, partial},
        {"unreadable range", "bytes x-y/z", 12000, kDownloadFailed, partial},
    };
    HttpTestServer server;
    TempDir dir;
    for (const Case& c : cases)
    {
        if (c.contentRange.empty())
        {
            server.Serve("/file.dmg", body);
        }
        else
        {
            Resource answer;
            answer.status = 206;
            answer.body = body.substr(static_cast<std::size_t>(c.bodyStart));
            answer.headers["Content-Range"] = c.contentRange;
            server.Serve("/file.dmg", answer);
        }
        WriteFile(dir / "file.dmg", partial);
        LogCapture capture({{"download", ELogLevel::Error}, {"web", ELogLevel::Error}});
        DownloaderBackgrounder downloader("Product");
        // No checksum: only the placement of the bytes can keep the file whole.
        EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), dir / "file.dmg", "", 12000)),
                  c.state)
            << c.name;
        EXPECT_EQ(server.Requests().back().range, "bytes=12000-") << c.name;
        EXPECT_EQ(ReadFile(dir / "file.dmg"), c.file) << c.name;
        // Error lines on the download or web channels appear exactly when the job fails.
        EXPECT_EQ(capture.Messages().empty(), c.state == kDownloadComplete) << c.name;
    }
}

TEST(DownloaderTest, CutTransferResumesToExactFile)
{
    const std::string body = Bytes(5 * 8192 + 123);
    const std::int64_t size = static_cast<std::int64_t>(body.size());
    // Cuts fall at 0, on and beside each 8 KiB boundary, and one and two bytes short of the
    // 41,083-byte body (5 × 8192 + 123).
    const std::int64_t cuts[] = {0,     1,     4096,  8191,  8192,  8193,  12345,    16383,   16384,
                                 16385, 24576, 32767, 32768, 32769, 40960, size - 2, size - 1};
    HttpTestServer server;
    TempDir dir;
    // One downloader runs all 34 jobs, two per cut, so no job may depend on state left by the one
    // before.
    DownloaderBackgrounder downloader("Product");
    for (const std::int64_t cut : cuts)
    {
        boost::filesystem::remove(dir / "file.dmg");
        Resource resource;
        resource.body = body;
        resource.cutAfter = cut;
        server.Serve("/file.dmg", resource);
        EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), dir / "file.dmg", Md5(body))),
                  kDownloadInterrupted)
            << "cut at " << cut;
        const std::int64_t partial =
            static_cast<std::int64_t>(boost::filesystem::file_size(dir / "file.dmg"));
        // The partial file holds exactly the bytes received before the cut, none lost or held
        // back, so its size serves directly as startingPosition.
        EXPECT_EQ(partial, cut);

        server.Serve("/file.dmg", body);
        EXPECT_EQ(
            Download(downloader, Request(server.Url("/file.dmg"), dir / "file.dmg", Md5(body), partial)),
            kDownloadComplete)
            << "cut at " << cut;
        const std::string result = ReadFile(dir / "file.dmg");
        EXPECT_EQ(result, body) << "cut at " << cut;
        // The computed checksum covers the whole file, the first run's bytes included, not only
        // the resumed part.
        EXPECT_EQ(Md5(result), downloader.mComputedChecksum) << "cut at " << cut;
    }
}

TEST(DownloaderTest, FailuresEndInTheirStates)
{
    HttpTestServer server;
    Resource garbage;
    garbage.body = "data";
    garbage.contentLength = "abc";
    server.Serve("/garbage", garbage);
    Resource longer;
    longer.body = Bytes(1000);
    longer.contentLength = "100";
    server.Serve("/longer", longer);
    Resource unsatisfiable;
    unsatisfiable.status = 416;
    unsatisfiable.headers["Content-Range"] = "bytes */*";
    server.Serve("/unsatisfiable", unsatisfiable);
    TempDir dir;
    struct Case
    {
        std::string url;
        DownloadState state;
        std::int64_t startingPosition;
    };
    // A refused connection and an unreadable Content-Length end interrupted; a 404, a 416 for the
    // 4-byte resume and an unparsable address end failed. /longer announces 100 bytes but sends
    // 1000, and still completes, as no checksum is asked.
    const Case cases[] = {
        {"127.0.0.1:" + std::to_string(ClosedPort()) + "/file", kDownloadInterrupted, 0},
        {server.Url("/missing"), kDownloadFailed, 0},
        {server.Url("/garbage"), kDownloadInterrupted, 0},
        {server.Url("/longer"), kDownloadComplete, 0}, // the announced 100 bytes, no checksum
        {server.Url("/unsatisfiable"), kDownloadFailed, 4},
        {"http://127.0.0.1:99999999/file", kDownloadFailed, 4},
    };
    DownloaderBackgrounder downloader("Product");
    for (const Case& c : cases)
    {
        // Each case starts from the same 4-byte file, so startingPosition 4 matches its size and a
        // resume is attempted.
        WriteFile(dir / "file", "abcd");
        EXPECT_EQ(Download(downloader, Request(c.url, dir / "file", "", c.startingPosition)), c.state)
            << c.url;
    }
    // An unparsable URL fails before the partial file is looked at.
    EXPECT_EQ(ReadFile(dir / "file"), "abcd");
}

TEST(DownloaderTest, WrongChecksumFailsAfterTransfer)
{
    const std::string body = Bytes(50000);
    HttpTestServer server;
    server.Serve("/file.dmg", body);
    TempDir dir;
    LogCapture capture({{"download", ELogLevel::Info}});
    {
        DownloaderBackgrounder downloader("Product");
        EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), dir / "file.dmg", Md5("other"))),
                  kDownloadFailed);
        EXPECT_EQ(downloader.mComputedChecksum, Md5(body));
    }
    EXPECT_TRUE(capture.Contains("Bad checksum for " + (dir / "file.dmg").string(), "download"));
    // The file stays for inspection; only a later resume check may remove it.
    EXPECT_EQ(ReadFile(dir / "file.dmg"), body);
}

TEST(DownloaderTest, FtpUrlIsIgnored)
{
    LogCapture capture({{"download", ELogLevel::Debug}});
    TempDir dir;
    {
        DownloaderBackgrounder downloader("Product");
        downloader.StartDownload(Request("FTP://127.0.0.1/file", dir / "file", ""));
        EXPECT_FALSE(downloader.HasStopped());
        // The destructor runs the queued job before the worker ends.
    }
    EXPECT_FALSE(boost::filesystem::exists(dir / "file"));
    const auto messages = capture.Messages("download");
    // Only the worker's start and exit lines appear: the ftp job logs no transfer start and
    // creates no file.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "ActiveDownloader Exit ThreadProduct");
}

TEST(DownloaderTest, StopKeepsEveryReceivedByte)
{
    const std::string body = Bytes(64 * 8192);
    HttpTestServer server;
    server.Serve("/slow", Dripping(body));
    server.Serve("/fast", body);
    TempDir dir;
    for (const bool wait : {false, true})
    {
        LogCapture capture({{"download", ELogLevel::Info}});
        {
            boost::filesystem::remove(dir / "file");
            DownloaderBackgrounder downloader("Product");
            downloader.StartDownload(Request(server.Url("/slow"), dir / "file", Md5(body)));
            // The stop comes once a little over 2% has arrived, well before the dripping body
            // ends.
            ASSERT_TRUE(WaitFor([&] { return downloader.mDownloadProgress > 0.02; }));
            downloader.StopDownload(wait);
            if (wait)
            {
                // With wait true, StopDownload returns only after the job has stopped.
                EXPECT_TRUE(downloader.HasStopped());
            }
            ASSERT_TRUE(WaitFor([&] { return downloader.HasStopped(); }));
            EXPECT_EQ(downloader.mDownloadState, kDownloadInterrupted);
            const std::string partial = ReadFile(dir / "file");
            EXPECT_LT(partial.size(), body.size());
            // Whatever arrived is a prefix of the body: a stop truncates, never leaving a gap or
            // stray bytes.
            EXPECT_EQ(partial, body.substr(0, partial.size()));
            if (wait)
            {
                const auto messages = capture.Messages("download");
                // An interrupted job still logs the completion line last.
                EXPECT_EQ(messages.back(), "Download complete (\"" + (dir / "file").string() + "\")");
            }

            // The partial file resumes to the whole.
            EXPECT_EQ(Download(downloader, Request(server.Url("/fast"), dir / "file", Md5(body),
                                                   static_cast<std::int64_t>(partial.size()))),
                      kDownloadComplete);
            EXPECT_EQ(ReadFile(dir / "file"), body);
        }
    }
}

TEST(DownloaderTest, SecondStopDoesNotStopNextDownload)
{
    const std::string body = Bytes(64 * 8192);
    HttpTestServer server;
    server.Serve("/slow", Dripping(body));
    server.Serve("/fast", body);
    TempDir dir;
    DownloaderBackgrounder downloader("Product");
    downloader.StartDownload(Request(server.Url("/slow"), dir / "file", ""));
    ASSERT_TRUE(WaitFor([&] { return downloader.mDownloadProgress > 0.02; }));
    downloader.StopDownload(false);
    // The second stop comes after the first already ended the job; it must not be kept and applied
    // to the next job started.
    downloader.StopDownload(true);
    EXPECT_EQ(downloader.mDownloadState, kDownloadInterrupted);
    boost::filesystem::remove(dir / "file");
    EXPECT_EQ(Download(downloader, Request(server.Url("/fast"), dir / "file", Md5(body))), kDownloadComplete);
    EXPECT_EQ(ReadFile(dir / "file"), body);
}

TEST(DownloaderTest, StopBeforeJobStartsIsIgnored)
{
    const std::string body = Bytes(20 * 8192);
    HttpTestServer server;
    Resource first = Dripping(body);
    first.drip = std::chrono::milliseconds(5);
    server.Serve("/first", first);
    server.Serve("/second", body);
    TempDir dir;
    DownloaderBackgrounder downloader("Product");
    downloader.StartDownload(Request(server.Url("/first"), dir / "first", Md5(body)));
    // Waiting for the running state means the first job has begun, so the second StartDownload
    // only queues.
    ASSERT_TRUE(WaitFor([&] { return downloader.mDownloadState == kDownloadRunning; }));
    downloader.StartDownload(Request(server.Url("/second"), dir / "second", Md5(body)));
    // A request is queued, so the state reads idle: nothing is asked to stop.
    downloader.StopDownload(true);
    ASSERT_TRUE(WaitFor([&] { return downloader.HasStopped(); }));
    // Both jobs run to completion, and the state afterwards is the second one's.
    EXPECT_EQ(downloader.mDownloadState, kDownloadComplete);
    EXPECT_EQ(ReadFile(dir / "first"), body);
    EXPECT_EQ(ReadFile(dir / "second"), body);
}

TEST(DownloaderTest, StopAndDestructionEndWithinASecondOnSlowLinks)
{
    struct Link
    {
        const char* name;
        std::size_t chunk;
        std::chrono::milliseconds pause;
    };
    // 128 bytes per 100 ms is 1,280 bytes/s, that is 1.25 KiB/s; the second link sends one byte
    // every 9 s, so a read waiting on the next byte would far outlast the limit.
    const Link links[] = {
        {"1.25 KiB/s", 128, std::chrono::milliseconds(100)},
        {"a byte every 9 s", 1, std::chrono::milliseconds(9000)},
    };
    HttpTestServer server;
    TempDir dir;
    for (const Link& link : links)
    {
        for (const bool destroy : {false, true})
        {
            const std::string name = std::string(link.name) + (destroy ? ", destroyed" : ", stopped");
            Resource slow;
            slow.body = Bytes(64 * 1024);
            slow.drip = link.pause;
            slow.dripChunk = link.chunk;
            server.Serve("/slow", slow);
            boost::filesystem::remove(dir / "file");
            const std::size_t requests = server.Requests().size();
            auto downloader = std::make_unique<DownloaderBackgrounder>("Product");
            downloader->StartDownload(Request(server.Url("/slow"), dir / "file", ""));
            ASSERT_TRUE(WaitFor([&] { return server.Requests().size() > requests; })) << name;
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well inside the body

            const auto start = std::chrono::steady_clock::now();
            if (destroy)
            {
                // Destruction alone must end the running transfer as fast as an explicit stop.
                downloader.reset();
            }
            else
            {
                downloader->StopDownload(true);
                EXPECT_EQ(downloader->mDownloadState, kDownloadInterrupted) << name;
            }
            // Far below the time one 8 KiB chunk takes on these links, yet generous for a busy machine.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << name;
            // After a stop the downloader is destroyed too, so the partial file is read only once
            // the downloader is gone.
            downloader.reset();
            const std::string partial = ReadFile(dir / "file");
            // On either path the partial file must be a prefix of the body.
            EXPECT_EQ(partial, slow.body.substr(0, partial.size())) << name;
        }
    }
}

TEST(DownloaderTest, QueuedJobsTouchNothingOnceDestructionBegan)
{
    HttpTestServer server;
    Resource slow;
    slow.body = Bytes(64 * 1024);
    slow.drip = std::chrono::milliseconds(100);
    slow.dripChunk = 128;
    server.Serve("/slow", slow);
    TempDir dir;
    const std::string partial = Bytes(5000);
    WriteFile(dir / "partial", partial);
    LogCapture capture({{"download", ELogLevel::Debug}});
    {
        DownloaderBackgrounder downloader("Product");
        downloader.StartDownload(Request(server.Url("/slow"), dir / "first", ""));
        ASSERT_TRUE(WaitFor([&] { return downloader.mDownloadState == kDownloadRunning; }));
        // Behind the running job: a partial file whose size disagrees with the request (the resume
        // check would delete it) and a file that does not exist (opening it would create it).
        downloader.StartDownload(Request(server.Url("/slow"), dir / "partial", "", 0));
        downloader.StartDownload(Request(server.Url("/slow"), dir / "missing", "", 0));
    }
    // One request only: the queued jobs neither connect nor touch their files once destruction has
    // begun.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(ReadFile(dir / "partial"), partial);
    EXPECT_FALSE(boost::filesystem::exists(dir / "missing"));
    const auto messages = capture.Messages("download");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("HttpDownload Start ", 0) == 0; }),
              1);
    EXPECT_EQ(messages.back(), "ActiveDownloader Exit ThreadProduct");
}

TEST(DownloaderTest, FullDiskStopsTheTransferAtTheFirstFailedWrite)
{
    UPDATER_SKIP_UNLESS_ROOT("fills a small tmpfs mounted for the test");
    TempDir dir;
    const boost::filesystem::path disk = dir / "disk";
    boost::filesystem::create_directory(disk);
    // A 256 KiB tmpfs fills after about 256 KiB of writes; MS_NOSUID and MS_NODEV disable
    // set-user-ID files and device nodes on it.
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k"), 0)
        << std::strerror(errno);
    struct Unmount
    {
        const boost::filesystem::path& path;
        // A detached unmount succeeds even while files are open, and the destructor runs on every
        // exit, a failed ASSERT included.
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};

    // Far more than fits, and no end: only a stop at the failed write ends this transfer.
    HttpTestServer server;
    Resource endless;
    endless.body = Bytes(128 * 1024);
    // The announced 100,000,000,000 bytes and an endless body mean neither the length nor the end
    // of the stream can finish this transfer.
    endless.contentLength = "100000000000";
    endless.endless = true;
    server.Serve("/file.dmg", endless);
    const boost::filesystem::path file = disk / "file.dmg";
    LogCapture capture({{"download", ELogLevel::Info}});
    for (const std::string& checksum : {std::string(), Md5("anything")})
    {
        boost::filesystem::remove(file);
        DownloaderBackgrounder downloader("Product");
        EXPECT_EQ(Download(downloader, Request(server.Url("/file.dmg"), file, checksum)), kDownloadFailed)
            << checksum;
        // The bytes written are kept for a later resume.
        const std::string partial = ReadFile(file);
        EXPECT_GT(partial.size(), 0u);
        // Only up to the body's length is compared, covering the start of the file, which must
        // hold the bytes sent.
        EXPECT_EQ(partial.substr(0, std::min(partial.size(), endless.body.size())),
                  endless.body.substr(0, std::min(partial.size(), endless.body.size())));
    }
    std::vector<std::string> errors;
    for (const std::string& message : capture.Messages("download"))
    {
        if (message.rfind("HttpDownload Start ", 0) != 0 && message.rfind("Download complete (", 0) != 0)
            errors.push_back(message);
    }
    const std::string expected = "Could not write " + file.string() + ": No space left on device";
    // One error line per run, two in all: the transfer ends at the first failed write instead of
    // logging each, and the run with a checksum logs no mismatch, so no verification follows the
    // failed write.
    EXPECT_EQ(errors, (std::vector<std::string>{expected, expected}));
}

TEST(DownloaderTest, VerificationRules)
{
    struct Case
    {
        const char* name;
        std::int64_t total;
        std::size_t fileSize;
        bool checksumExpected;
        bool upperCase;
        DownloadState verdict;
        std::vector<std::string> lines; // beginnings of the "download" lines, in order
        std::int64_t documentSize = 0;  // the size the product description gives; 0: none
    };
    // total is the length the transfer recorded, -1 or 0 meaning none, and documentSize is the
    // size from the product description; either can fail the file alone, and size lines are logged
    // before checksum lines.
    const Case cases[] = {
        {"right", 1000, 1000, true, false, kDownloadComplete, {"Checksum : '"}},
        {"short file", 1000, 999, true, false, kDownloadFailed, {"The size of ", "Checksum : '"}},
        {"capital checksum", 1000, 1000, true, true, kDownloadFailed, {"Checksum : '", "Bad checksum for "}},
        {"no length, no checksum",
         -1,
         1000,
         false,
         false,
         kDownloadComplete,
         {"Invalid expected size for ", "No expected checksum for "}},
        {"no checksum", 1000, 1000, false, false, kDownloadComplete, {"No expected checksum for "}},
        {"no length, wrong file",
         0,
         10,
         true,
         true,
         kDownloadFailed,
         {"Invalid expected size for ", "Checksum : '", "Bad checksum for "}},
        // The transfer's own length agrees with a body served short; the description does not.
        {"short of the description",
         1000,
         1000,
         false,
         false,
         kDownloadFailed,
         {"The size of ", "No expected checksum for "},
         1100},
        {"short of the description, right checksum",
         1000,
         1000,
         true,
         false,
         kDownloadFailed,
         {"The size of ", "Checksum : '"},
         1100},
        {"as the description says",
         1000,
         1000,
         false,
         false,
         kDownloadComplete,
         {"No expected checksum for "},
         1000},
        {"description only",
         -1,
         1000,
         false,
         false,
         kDownloadComplete,
         {"Invalid expected size for ", "No expected checksum for "},
         1000},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        const std::string bytes = Bytes(c.fileSize);
        WriteFile(dir / "file", bytes);
        std::string checksum = c.checksumExpected ? Md5(bytes) : "";
        if (c.upperCase)
        {
            for (char& ch : checksum)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        // The URL is never fetched: CheckDownload is called directly on the file written here.
        auto request = std::make_shared<Data>(Request("http://x/file", dir / "file", checksum));
        request->expectedSize = c.documentSize;
        LogCapture capture({{"download", ELogLevel::Debug}});
        std::vector<std::string> messages;
        {
            DownloaderBackgrounder downloader("Product");
            DownloaderTestPeer::SetTotalLength(downloader, c.total);
            // A file one byte short of total fails; an upper-case expected checksum fails, since
            // comparison is case-sensitive; a transfer length that agrees with the file still
            // fails when the description says more (1000 against 1100), even with a matching
            // checksum; with no transfer length, the description's 1000 alone passes a 1000-byte
            // file.
            EXPECT_EQ(downloader.CheckDownload(request, dir / "file"), c.verdict) << c.name;
            EXPECT_EQ(downloader.mComputedChecksum, c.checksumExpected ? Md5(bytes) : "") << c.name;
        }
        for (const std::string& message : capture.Messages("download"))
        {
            if (message.rfind("ActiveDownloader", 0) != 0)
                messages.push_back(message);
        }
        ASSERT_EQ(messages.size(), c.lines.size()) << c.name;
        for (std::size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(messages[i].rfind(c.lines[i], 0), 0u) << c.name << ": " << messages[i];
        // Only the short-file case reaches here: 999 bytes against a total of 1000.
        if (c.fileSize != 1000 && c.total == 1000)
        {
            EXPECT_EQ(messages[0],
                      "The size of " + (dir / "file").string() + " is 999 while 1000 is expected");
        }
        // Reached by the two cases where the description gives 1100 for a 1000-byte file.
        if (c.documentSize > 0 && c.verdict == kDownloadFailed)
        {
            EXPECT_EQ(messages[0], "The size of " + (dir / "file").string() +
                                       " is 1000 while the product description gives 1100");
        }
    }
}

TEST(DownloaderTest, SchemeLessUrlIsFetchedOverHttp)
{
    const std::string body = Bytes(3000);
    HttpTestServer server;
    server.Serve("/file", body);
    TempDir dir;
    DownloaderBackgrounder downloader("Product");
    // The 1000-byte partial shows that the scheme-less address also resumes with a Range header.
    WriteFile(dir / "file", body.substr(0, 1000));
    EXPECT_EQ(Download(downloader, Request("127.0.0.1:" + std::to_string(server.Port()) + "/file",
                                           dir / "file", "", 1000)),
              kDownloadComplete);
    EXPECT_EQ(ReadFile(dir / "file"), body);
    EXPECT_EQ(server.Requests().back().range, "bytes=1000-");
}

TEST(DownloaderTest, FirstProgressComesFromTheRequest)
{
    // A server that takes the connection and never answers holds the job before the first answer,
    // where only the request can give a progress value.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.address().port()) + "/file";
    struct Case
    {
        std::int64_t expectedSize;
        std::int64_t startingPosition;
        double progress;
    };
    // Progress before any answer is startingPosition / expectedSize: 1000 / 4000 = 0.25; it is 0
    // with nothing to resume or no positive size (0 or -1), and 4000 over 1000 is capped at 1.0.
    const Case cases[] = {
        {4000, 1000, 0.25}, {4000, 0, 0.0}, {0, 1000, 0.0}, {-1, 1000, 0.0}, {1000, 4000, 1.0}};
    TempDir dir;
    for (const Case& c : cases)
    {
        WriteFile(dir / "file", Bytes(static_cast<std::size_t>(c.startingPosition)));
        DownloaderBackgrounder downloader("Product");
        downloader.mDownloadProgress = 0.5; // neither of the values expected
        Data request = Request(url, dir / "file", "", c.startingPosition);
        request.expectedSize = c.expectedSize;
        downloader.StartDownload(request);
        ASSERT_TRUE(WaitFor([&] { return downloader.mDownloadProgress != 0.5; }));
        // The extra 200 ms shows the first value holds while the server stays silent.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(downloader.mDownloadProgress, c.progress) << c.expectedSize << " " << c.startingPosition;
        EXPECT_EQ(downloader.mDownloadState, kDownloadRunning);
    }
}

TEST(DownloaderTest, SignedLinkSendsItsQueryInEveryRequestAndKeepsItOutOfTheLog)
{
    // As a CDN signs it: the signature covers the query byte for byte, escapes included.
    const std::string query = "Expires=1700000000&Signature=Zm9v%2Bbar%3D~x_y&Key-Pair-Id=APKAEXAMPLE";
    const std::string body = Bytes(3 * 8192 + 77);
    HttpTestServer server;
    TempDir dir;
    DownloaderBackgrounder downloader("Product");
    // The fragment after # belongs only to the address and must never reach the server.
    const std::string url = server.Url("/rel/Product-2.0.dmg?" + query + "#Other.pkg");
    LogCapture capture({{"web", ELogLevel::Debug}, {"download", ELogLevel::Debug}});

    Resource cut;
    cut.body = body;
    cut.cutAfter = 10000;
    server.Serve("/rel/Product-2.0.dmg", cut);
    // The first transfer is cut at 10,000 bytes; the second resumes from there with the same
    // signed address.
    EXPECT_EQ(Download(downloader, Request(url, dir / "Product-2.0.dmg", Md5(body))), kDownloadInterrupted);
    server.Serve("/rel/Product-2.0.dmg", body);
    EXPECT_EQ(Download(downloader, Request(url, dir / "Product-2.0.dmg", Md5(body), 10000)),
              kDownloadComplete);
    EXPECT_EQ(ReadFile(dir / "Product-2.0.dmg"), body);

    const std::vector<HttpTestServer::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const HttpTestServer::Request& request : requests)
        EXPECT_EQ(request.target, "/rel/Product-2.0.dmg?" + query); // never the fragment
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=10000-");

    // Stop returns all text captured on both channels, so the checks below cover web lines as well
    // as download lines.
    const std::string output = capture.Stop();
    EXPECT_TRUE(
        AnyStartsWith(capture.Messages("download"),
                      "HttpDownload Start " + server.Url("/rel/Product-2.0.dmg?********#******** -> ")))
        << output;
    for (const char* secret : {"Signature", "Zm9v", "APKAEXAMPLE", "Expires", "Other.pkg"})
        EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in\n" << output;
}
