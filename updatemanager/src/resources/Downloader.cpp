#include "Downloader.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "Check.h"
#include "ChunkCache.h"
#include "ChunkedDownload.h"
#include "DownloadFile.h"
#include "GrowingFileDigest.h"
#include "Log.h"
#include "stlutils.h"

namespace Kovalen::UpdateManager
{

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
{
    // Set before the worker starts: only the worker reads it.
    mHttpClient.SetStopCheck([this] { return StopRequested(); });
    mActive = ActiveDownloader::createActive(name);
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    // Jobs still queued behind a running one must not start a transfer the owner no longer wants:
    // the owner's thread waits for them here.
    mShuttingDown = true;
    StopDownload(true);
    mActive.reset();
}

void DownloaderBackgrounder::StartDownload(Data request)
{
    auto shared = std::make_shared<Data>(std::move(request));
    mDownloadState = kDownloadIdle;
    if (stlutils::starts_with_nocase(shared->url, "ftp"))
    {
        mActive->Send([this, shared] { FtpDownload(shared); });
        return;
    }
    if (!stlutils::starts_with_nocase(shared->url, "http"))
        shared->url = "http://" + shared->url;
    mActive->Send([this, shared] { HttpDownload(shared); });
}

void DownloaderBackgrounder::StopDownload(bool wait)
{
    if (mDownloadState == kDownloadRunning)
        mStopQueue.Push(1);
    if (wait)
    {
        // Blocks until a running job has ended.
        std::lock_guard<std::mutex> lock(mDownloadMutex);
    }
}

bool DownloaderBackgrounder::HasStopped() const
{
    const DownloadState state = mDownloadState;
    return state != kDownloadIdle && state != kDownloadRunning;
}

void DownloaderBackgrounder::FtpDownload(std::shared_ptr<Data> /*request*/)
{
}

std::string DownloaderBackgrounder::CreatePath(std::shared_ptr<Data> request)
{
    Poco::URI uri(request->url);
    if (uri.getScheme().empty())
        uri.setScheme(kDefaultScheme);
    return uri.toString();
}

bool DownloaderBackgrounder::StopRequested() const
{
    return !mStopQueue.Empty() || mShuttingDown;
}

void DownloaderBackgrounder::HttpDownload(std::shared_ptr<Data> request)
{
    std::lock_guard<std::mutex> lock(mDownloadMutex);
    // A job that was still queued when destruction began touches no file and no server.
    if (mShuttingDown)
        return;

    const boost::filesystem::path path = request->file;
    buildLog("download", ELogLevel::Info, "HttpDownload Start ", HttpClient::MaskCredentials(request->url),
             " -> ", path, " (expected size: ", request->expectedSize, ", checksum: ", request->checksum);
    mStreamedChecksum.clear();

    try
    {
        const std::string url = CreatePath(request);
        mDownloadState = kDownloadRunning;
        PrepareFile(*request);
        if (!UsesChunkedForm(*request) || !ChunkedTransfer(request, path))
        {
            DownloadFile file(path);
            if (!file.IsOpen())
                FailWrite(path, file.Error());
            else
                Transfer(*request, url, file);

            file.Close();
            if (file.Error() != 0 && mDownloadState == kDownloadRunning)
                FailWrite(path, file.Error());
            buildLog("download", ELogLevel::Info, "Download complete (", path, ")");

            // Still running: the body was read to its end.
            if (mDownloadState == kDownloadRunning)
            {
                const DownloadState verdict = CheckDownload(request, path);
                // The chunked file of an earlier download no longer matches the image to install.
                if (verdict == kDownloadComplete)
                    ChunkCache::DiscardReady(request->chunkCache);
                mDownloadState = verdict;
            }
        }
    }
    catch (const std::exception& e)
    {
        const std::string text = dynamic_cast<const Poco::Exception*>(&e)
                                     ? static_cast<const Poco::Exception&>(e).displayText()
                                     : e.what();
        buildLog("download", ELogLevel::Error, "Error while downloading ",
                 HttpClient::MaskCredentials(request->url), " to ", path.string(), " : ", text);
        mDownloadState = kDownloadFailed;
    }

    // A stop that came too late for this job must not stop the next one.
    if (!mStopQueue.Empty())
        mStopQueue.Pop();
}

void DownloaderBackgrounder::PrepareFile(Data& request)
{
    // A fresh account may have no downloads folder yet. Only that last folder is made: a missing
    // home is an error to report, not a tree to invent.
    const boost::filesystem::path& path = request.file;
    const boost::filesystem::path folder = path.parent_path();
    if (!folder.empty() && boost::filesystem::exists(folder.parent_path()) &&
        boost::filesystem::create_directory(folder))
    {
        buildLog("download", ELogLevel::Info, "Created the folder ", folder);
    }

    // A partial file is reused only when it holds exactly the bytes the caller announced.
    const std::int64_t existingSize = boost::filesystem::exists(boost::filesystem::status(path))
                                          ? static_cast<std::int64_t>(boost::filesystem::file_size(path))
                                          : 0;
    if (existingSize != request.startingPosition)
    {
        request.startingPosition = 0;
        boost::filesystem::remove(path);
    }

    if (request.expectedSize <= 0 || request.startingPosition < 0)
        mDownloadProgress = 0.0;
    else
        mDownloadProgress = std::min(1.0, static_cast<double>(request.startingPosition) /
                                              static_cast<double>(request.expectedSize));
}

void DownloaderBackgrounder::Transfer(const Data& request, const std::string& url, DownloadFile& file)
{
    mHttpClient.StartingAt(request.startingPosition).Setup(url);
    mTotalLength = mHttpClient.GetResourceLength();
    if (!mHttpClient.HasSetupSucceeded())
    {
        mDownloadState =
            mHttpClient.GetResult() == kResultConnectionError ? kDownloadInterrupted : kDownloadFailed;
        return;
    }
    mDownloadProgress = mHttpClient.GetProgress();

    std::int64_t written = 0; // bytes of the file that the body continues
    if (!PlaceBody(request, file, written))
        return;

    // The digest reads the file back as it grows, so that little is left to read at the end.
    std::unique_ptr<GrowingFileDigest> digest;
    if (!request.checksum.empty())
        digest = std::make_unique<GrowingFileDigest>(request.file);

    while (mHttpClient.HasBytesToRead())
    {
        const std::int64_t n = mHttpClient.Read(file);
        if (file.Error() != 0)
        {
            // Nothing more can be kept: go no further than the first write that failed.
            FailWrite(request.file, file.Error());
            return;
        }
        if (n == 0)
        {
            mDownloadState = kDownloadInterrupted;
            return;
        }
        mDownloadProgress = mHttpClient.GetProgress();
        mPosition = mHttpClient.GetPosition();
        written = mPosition;
        if (digest)
            digest->Advance(written);
        if (StopRequested())
        {
            mStopQueue.Pop();
            mDownloadState = kDownloadInterrupted;
            return;
        }
    }
    if (mHttpClient.GetResult() == kResultInterrupted)
        mDownloadState = kDownloadInterrupted;
    else if (mHttpClient.GetResult() == kResultError)
        mDownloadState = kDownloadFailed;
    else if (digest)
        mStreamedChecksum = digest->Finish(written);
}

bool DownloaderBackgrounder::PlaceBody(const Data& request, DownloadFile& file, std::int64_t& written)
{
    const std::int64_t bodyOffset = mHttpClient.GetBodyOffset();
    if (bodyOffset == request.startingPosition)
    {
        written = request.startingPosition;
        return true;
    }
    if (bodyOffset == 0)
    {
        // The whole resource came instead of the rest: appending it would leave the old bytes in
        // front of it.
        buildLog("download", ELogLevel::Warning, "The server ignored the range request; ", request.file,
                 " starts over from byte 0");
        if (!file.Restart())
        {
            FailWrite(request.file, file.Error());
            return false;
        }
        mDownloadProgress = 0.0;
        written = 0;
        return true;
    }
    // The bytes would land at the wrong place in the file whatever is done with them.
    buildLog("download", ELogLevel::Error, "The server answered for ", request.file.string(), " from byte ",
             bodyOffset, " instead of byte ", request.startingPosition);
    mDownloadState = kDownloadFailed;
    return false;
}

bool DownloaderBackgrounder::UsesChunkedForm(const Data& request) const
{
    // A partial image is resumed as it is; an image that cannot be verified is not assembled.
    return request.chunked.IsSet() && !request.chunkCache.empty() && request.startingPosition == 0 &&
           request.expectedSize > 0 && !request.checksum.empty() &&
           mRefusedChunked.count(request.chunked.href) == 0;
}

bool DownloaderBackgrounder::ChunkedTransfer(const std::shared_ptr<Data>& request,
                                             const boost::filesystem::path& path)
{
    ChunkedDownload chunked(mHttpClient, [this] { return StopRequested(); }, mDownloadProgress);
    const ChunkedDownload::Outcome outcome =
        chunked.Run(request->chunked, request->chunkCache, path, request->expectedSize);
    std::string reason = chunked.Reason();
    if (outcome == ChunkedDownload::Outcome::Interrupted)
    {
        buildLog("download", ELogLevel::Info, "Download complete (", path, ")");
        mDownloadState = kDownloadInterrupted;
        return true;
    }
    boost::system::error_code error;
    const boost::filesystem::path assembled = request->chunkCache / ChunkCache::kDownloadName;
    if (outcome == ChunkedDownload::Outcome::Complete)
    {
        buildLog("download", ELogLevel::Info, "Download complete (", path, ")");
        buildLog("download", ELogLevel::Info, "Differential download of ", path, ": ", chunked.BytesTransferred(),
                 " bytes transferred for an image of ", request->expectedSize, " bytes");
        mTotalLength = request->expectedSize;
        mStreamedChecksum = chunked.ImageChecksum();
        const DownloadState verdict = CheckDownload(request, path);
        if (verdict == kDownloadComplete)
        {
            boost::filesystem::rename(assembled, request->chunkCache / ChunkCache::kReadyName, error);
            mDownloadState = verdict;
            return true;
        }
        reason = "the assembled image does not match its size and checksum";
        boost::filesystem::remove(assembled, error);
        boost::filesystem::remove(path, error);
    }
    buildLog("download", ELogLevel::Warning, "Differential download of ", path, " not used: ", reason,
             "; downloading the image");
    mRefusedChunked.insert(request->chunked.href);
    mDownloadProgress = 0.0;
    return false;
}

void DownloaderBackgrounder::FailWrite(const boost::filesystem::path& path, int error)
{
    buildLog("download", ELogLevel::Error, "Could not write ", path.string(), ": ",
             std::system_category().message(error));
    mDownloadState = kDownloadFailed;
}

DownloadState DownloaderBackgrounder::CheckDownload(std::shared_ptr<Data> request,
                                                    boost::filesystem::path path)
{
    DownloadState verdict = kDownloadComplete;
    if (mTotalLength <= 0)
    {
        buildLog("download", ELogLevel::Error, "Invalid expected size for ", request->file.string(), " (",
                 mTotalLength, ")");
    }
    else
    {
        mPosition = Check::ComputeSize(path);
        if (mPosition != mTotalLength)
        {
            buildLog("download", ELogLevel::Error, "The size of ", path.string(), " is ", mPosition,
                     " while ", mTotalLength, " is expected");
            verdict = kDownloadFailed;
        }
    }
    // The transfer's own length only says what the server sent this time; the product description
    // says what the installer is.
    if (request->expectedSize > 0)
    {
        mPosition = Check::ComputeSize(path);
        if (mPosition != request->expectedSize)
        {
            buildLog("download", ELogLevel::Error, "The size of ", path.string(), " is ", mPosition,
                     " while the product description gives ", request->expectedSize);
            verdict = kDownloadFailed;
        }
    }

    mComputedChecksum.clear();
    if (!request->checksum.empty())
    {
        // The digest taken while the bytes arrived is used when it vouches for the file as it lies
        // on disk; otherwise the file is read again.
        mComputedChecksum = mStreamedChecksum.empty() ? Check::ComputeChecksum(path) : mStreamedChecksum;
        mStreamedChecksum.clear();
        buildLog("download", ELogLevel::Debug, "Checksum : '", mComputedChecksum, "'. Expected: '",
                 request->checksum, "'");
        if (mComputedChecksum != request->checksum)
        {
            buildLog("download", ELogLevel::Error, "Bad checksum for ", path.string());
            verdict = kDownloadFailed;
        }
    }
    else
    {
        buildLog("download", ELogLevel::Warning, "No expected checksum for ", path.string(),
                 ". Can't verify download.");
    }
    return verdict;
}

} // namespace Kovalen::UpdateManager
