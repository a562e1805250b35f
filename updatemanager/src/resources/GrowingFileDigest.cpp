/*
 * The constructor opens the file read-only, takes its current size as the bytes available and
 * starts a digest thread that reads them back with pread in 64 KiB slices into an MD5 engine. The
 * writer reports growth with Advance and ends with Finish. Finish waits until the digested count
 * reaches the final size, joins the thread, and returns the hex digest only if nothing failed and
 * the path still names the same file at exactly that size. All counters and flags are shared under
 * one mutex and condition variable; the thread drops the lock while it reads.
 */
#include "GrowingFileDigest.h"

#include <Poco/Crypto/DigestEngine.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "OpenSsl.h"

namespace Kovalen::UpdateManager
{

namespace
{

constexpr std::size_t kDigestBufferSize = std::size_t{64} * 1024;

} // namespace

GrowingFileDigest::GrowingFileDigest(const boost::filesystem::path& path) : mPath(path)
{
    mDescriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mDescriptor < 0)
    {
        // No thread is started here; Finish then sees mFailed and returns an empty text at once.
        mFailed = true;
        return;
    }
    struct stat status = {};
    if (::fstat(mDescriptor, &status) == 0)
        mAvailable = status.st_size;
    else
        mFailed = true;
    // Started even when fstat failed: the thread then sees mFailed and ends without reading.
    mThread = std::thread(&GrowingFileDigest::Run, this);
}

GrowingFileDigest::~GrowingFileDigest()
{
    Stop();
    if (mDescriptor >= 0)
        ::close(mDescriptor);
}

void GrowingFileDigest::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the lock so that the thread's wait predicate cannot miss it between its check
        // and its sleep.
        mStopping = true;
    }
    mCondition.notify_one();
    if (mThread.joinable())
        mThread.join();
}

void GrowingFileDigest::Advance(std::int64_t size)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (size < mAvailable)
            mFailed = true; // the file shrank: what was digested may no longer be in it
        else
            mAvailable = size;
        // Waking the digest thread for every small chunk would cost more than the digest itself.
        wake = mFailed || mAvailable - mDigested >= static_cast<std::int64_t>(kDigestBufferSize);
    }
    if (wake)
        mCondition.notify_all();
}

std::string GrowingFileDigest::Finish(std::int64_t size)
{
    Advance(size);
    mCondition.notify_all();
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The joinable test lets the wait end even when the thread was never started or has
        // already been joined.
        mCondition.wait(lock, [this, size] { return mFailed || mDigested >= size || !mThread.joinable(); });
    }
    Stop();

    std::lock_guard<std::mutex> lock(mMutex);
    if (mFailed || mDigested != size || mChecksum.empty())
        return {};
    // The checksum holds only if the file at the path is still the one read, with nothing after it.
    struct stat opened = {};
    struct stat current = {};
    // Comparing device and inode catches a file that was replaced or renamed over at the path
    // after it was opened.
    if (::fstat(mDescriptor, &opened) != 0 || ::stat(mPath.c_str(), &current) != 0 ||
        opened.st_dev != current.st_dev || opened.st_ino != current.st_ino || opened.st_size != size)
    {
        return {};
    }
    return mChecksum;
}

void GrowingFileDigest::Run()
{
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<Poco::Crypto::DigestEngine> engine;
    try
    {
        buffer.reset(new char[kDigestBufferSize]);
        OpenSsl::KeepInitialised();
        engine = std::make_unique<Poco::Crypto::DigestEngine>("MD5");
    }
    catch (const std::exception&)
    {
        // A setup failure must still wake Finish, whose wait would otherwise never end.
        std::lock_guard<std::mutex> lock(mMutex);
        mFailed = true;
        mCondition.notify_all();
        return;
    }

    std::unique_lock<std::mutex> lock(mMutex);
    for (;;)
    {
        mCondition.wait(lock, [this] { return mStopping || mFailed || mAvailable > mDigested; });
        // Finish waits for the last bytes before it stops the thread; any other stop abandons the rest.
        if (mFailed || mStopping)
            break;
        if (mAvailable > mDigested)
        {
            const std::int64_t offset = mDigested;
            // Example: 200 KiB available and none digested gives 64 KiB from offset 0; the next
            // round reads from offset 65536.
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::int64_t>(mAvailable - mDigested, kDigestBufferSize));
            // The lock is released for the read so that Advance and Finish are not held up by disk
            // I/O.
            lock.unlock();
            ssize_t got;
            do
                got = ::pread(mDescriptor, buffer.get(), wanted, offset);
            while (got < 0 && errno == EINTR);
            if (got > 0)
                engine->update(buffer.get(), static_cast<unsigned>(got));
            lock.lock();
            // A return of 0, the file ending before mAvailable, counts as a failure just as a read
            // error does.
            if (got <= 0)
                mFailed = true;
            else
                mDigested += got;
            mCondition.notify_all();
        }
    }
    // The digest is taken only when every read succeeded, so a partial digest is never published.
    if (!mFailed)
        mChecksum = Poco::DigestEngine::digestToHex(engine->digest());
    mCondition.notify_all();
}

} // namespace Kovalen::UpdateManager
