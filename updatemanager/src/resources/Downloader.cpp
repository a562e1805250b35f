#include "Downloader.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>

#include "Check.h"
#include "GrowingFileDigest.h"
#include "Log.h"
#include "stlutils.h"

namespace Kovalen::UpdateManager
{

const std::string DownloaderBackgrounder::kDefaultScheme = "http";

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name)
    : mActive(ActiveDownloader::createActive(name))
{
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
    const boost::filesystem::path path = request->file;
    buildLog("download", ELogLevel::Info, "HttpDownload Start ", HttpClient::MaskPassword(request->url),
             " -> ", path, " (expected size: ", request->expectedSize, ", checksum: ", request->checksum);
    mStreamedChecksum.clear();

    try
    {
        const std::string url = CreatePath(request);
        mDownloadState = kDownloadRunning;

        // A partial file is reused only when it holds exactly the bytes the caller announced.
        const std::int64_t existingSize = boost::filesystem::exists(boost::filesystem::status(path))
                                              ? static_cast<std::int64_t>(boost::filesystem::file_size(path))
                                              : 0;
        if (existingSize != request->startingPosition)
        {
            request->startingPosition = 0;
            boost::filesystem::remove(path);
        }

        if (request->expectedSize <= 0 || request->startingPosition < 0)
            mDownloadProgress = 0.0;
        else
            mDownloadProgress = std::min(1.0, static_cast<double>(request->startingPosition) /
                                                  static_cast<double>(request->expectedSize));

        boost::filesystem::ofstream file(path, std::ios::binary | std::ios::app);
        std::unique_ptr<GrowingFileDigest> digest;
        std::int64_t written = request->startingPosition; // bytes of the file the digest may vouch for

        if (mShuttingDown)
        {
            mDownloadState = kDownloadInterrupted;
        }
        else
        {
            mHttpClient.StartingAt(request->startingPosition).Setup(url);
            mTotalLength = mHttpClient.GetTotalLenght();
            if (!mHttpClient.HasSetupSucceeded())
            {
                mDownloadState = mHttpClient.GetResult() == kResultConnectionError ? kDownloadInterrupted
                                                                                   : kDownloadFailed;
            }
            else
            {
                mDownloadProgress = mHttpClient.GetProgress();
                if (mHttpClient.GetBodyOffset() != request->startingPosition)
                {
                    // The server sent the whole resource instead of the range: appending it would
                    // leave the old bytes in front of it.
                    buildLog("download", ELogLevel::Warning, "The server ignored the range request; ", path,
                             " starts over from byte 0");
                    file.close();
                    file.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
                    mDownloadProgress = 0.0;
                    written = 0;
                }
                if (!request->checksum.empty() && file.is_open())
                    digest = std::make_unique<GrowingFileDigest>(path);

                while (mHttpClient.HasBytesToRead())
                {
                    const std::int64_t n = mHttpClient.Read(file);
                    if (n == 0)
                    {
                        mDownloadState = kDownloadInterrupted;
                        break;
                    }
                    mDownloadProgress = mHttpClient.GetProgress();
                    mPosition = mHttpClient.GetPosition();
                    if (digest)
                    {
                        // The digest reads the file back, so the bytes must have left our buffer.
                        file.flush();
                        written = mPosition;
                        if (file.fail() || written < 0)
                            digest.reset();
                        else
                            digest->Advance(written);
                    }
                    if (StopRequested())
                    {
                        mStopQueue.Pop();
                        mDownloadState = kDownloadInterrupted;
                        break;
                    }
                }
                if (mHttpClient.GetResult() == kResultInterrupted)
                    mDownloadState = kDownloadInterrupted;
                else if (mHttpClient.GetResult() == kResultError)
                    mDownloadState = kDownloadFailed;
            }
        }

        file.close();
        const bool writeFailed = file.fail();
        buildLog("download", ELogLevel::Info, "Download complete (", path, ")");

        if (mDownloadState == kDownloadRunning)
        {
            if (digest && !writeFailed)
                mStreamedChecksum = digest->Finish(written);
            digest.reset();
            mDownloadState = CheckDownload(request, path);
        }
    }
    catch (const std::exception& e)
    {
        const std::string text = dynamic_cast<const Poco::Exception*>(&e)
                                     ? static_cast<const Poco::Exception&>(e).displayText()
                                     : e.what();
        buildLog("download", ELogLevel::Error, "Error while downloading ",
                 HttpClient::MaskPassword(request->url), " to ", path.string(), " : ", text);
        mDownloadState = kDownloadFailed;
    }

    // A stop that came too late for this job must not stop the next one.
    if (!mStopQueue.Empty())
        mStopQueue.Pop();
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
