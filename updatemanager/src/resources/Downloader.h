#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Active.h"
#include "HttpClient.h"
#include "ProductDescription.h"
#include "SharedQueue.h"

namespace Kovalen::UpdateManager
{

class DownloadFile;

/** State of a product's download. The numbers are fixed; 3 is unassigned (read it as interrupted). */
enum DownloadState : int
{
    kDownloadIdle = 0,
    kDownloadRunning = 1,
    kDownloadInterrupted = 2,
    kDownloadComplete = 4,
    kDownloadFailed = 5
};

/** Downloads a product's installer on a worker thread of its own, resuming a partial file with an HTTP
    range request, and verifies the result against the announced length and the expected MD5.

    One per product, shared by its product model. The owner's thread calls StartDownload, StopDownload
    and HasStopped and polls mDownloadState, mDownloadProgress (while running) and mComputedChecksum
    (once kDownloadComplete has been seen) without a lock; the worker thread runs the download jobs and
    is the only writer of everything else. Failures end in a DownloadState and a "download" log line;
    nothing throws out of a job. The destructor stops a running transfer and waits for its job.
*/
class DownloaderBackgrounder
{
public:
    /** One download request. */
    struct Data
    {
        std::string url;
        boost::filesystem::path file;
        std::string checksum;              // expected MD5 text; empty when none is known
        std::int64_t expectedSize = 0;     // only for the first progress value and the log
        std::int64_t startingPosition = 0; // bytes of file already downloaded
        ProductDescription::ChunkedForm chunked; // the release's chunked form, when it has one
        boost::filesystem::path chunkCache;      // the product's folder of chunked files; empty: none
    };

    static constexpr DownloadState kDownloadIdle = UpdateManager::kDownloadIdle;
    static constexpr DownloadState kDownloadRunning = UpdateManager::kDownloadRunning;
    static constexpr DownloadState kDownloadInterrupted = UpdateManager::kDownloadInterrupted;
    static constexpr DownloadState kDownloadComplete = UpdateManager::kDownloadComplete;
    static constexpr DownloadState kDownloadFailed = UpdateManager::kDownloadFailed;

    static const std::string kDefaultScheme;

    explicit DownloaderBackgrounder(const std::string& name);
    ~DownloaderBackgrounder();

    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    /** Queues a download job behind any other and sets the state to kDownloadIdle. Never blocks. */
    void StartDownload(Data request);

    /** Asks a running transfer to stop; it does within about a tenth of a second, however slowly
        the server sends (nothing happens to a job that has not started). With wait, blocks until the
        running job has ended.
    */
    void StopDownload(bool wait);

    /** True when the state is neither kDownloadIdle nor kDownloadRunning. */
    bool HasStopped() const;

    /** The download job; runs on the worker thread. */
    void HttpDownload(std::shared_ptr<Data> request);

    /** The job for "ftp" URLs: they are not supported, so it does nothing. */
    void FtpDownload(std::shared_ptr<Data> request);

    /** The request's URL with the default scheme when it has none. Throws Poco::SyntaxException when
        the URL cannot be parsed.
    */
    std::string CreatePath(std::shared_ptr<Data> request);

    /** Verifies a finished transfer: size against the transfer's total length, MD5 against the
        request's checksum. Returns kDownloadComplete or kDownloadFailed; worker thread only.
    */
    DownloadState CheckDownload(std::shared_ptr<Data> request, boost::filesystem::path path);

    // Published to the owner's thread. mComputedChecksum is written before kDownloadComplete is
    // stored in mDownloadState (sequentially consistent), and read only after it has been seen.
    std::atomic<double> mDownloadProgress{0.0};
    std::atomic<DownloadState> mDownloadState{kDownloadIdle};
    std::string mComputedChecksum;

private:
    friend class DownloaderTestPeer;

    bool StopRequested() const;

    // The steps of a download job, on the worker thread. Each sets the state when it ends the job.

    /** Keeps the partial file only when it holds exactly the bytes announced; sets the first progress. */
    void PrepareFile(Data& request);

    /** Asks the server and appends the body to file, until it ends, breaks, is stopped, or a write fails. */
    void Transfer(const Data& request, const std::string& url, DownloadFile& file);

    /** Makes the body continue the file where it starts in the resource: appends, starts the file
        over, or refuses (state kDownloadFailed). written: the bytes of the file the body follows.
    */
    bool PlaceBody(const Data& request, DownloadFile& file, std::int64_t& written);

    /** Whether the job tries the chunked form before the image. */
    bool UsesChunkedForm(const Data& request) const;

    /** Downloads through the chunked form. True when that decided the job's state; false when the
        image is to be downloaded instead (the reason is logged).
    */
    bool ChunkedTransfer(const std::shared_ptr<Data>& request, const boost::filesystem::path& path);

    /** Logs a write failure with the system's text and fails the job. */
    void FailWrite(const boost::filesystem::path& path, int error);

    std::unique_ptr<ActiveDownloader> mActive;
    SharedQueue<int> mStopQueue;
    HttpClient mHttpClient;                 // worker thread only
    std::int64_t mPosition = 0;             // worker thread only
    std::int64_t mTotalLength = 0;          // worker thread only
    std::string mStreamedChecksum;          // worker thread only: digest taken while the bytes arrived
    std::set<std::string> mRefusedChunked;  // worker thread only: chunked forms that proved unusable
    std::mutex mDownloadMutex;              // held by the worker for a whole job
    std::atomic<bool> mShuttingDown{false}; // set by the destructor: jobs end at once
};

} // namespace Kovalen::UpdateManager
