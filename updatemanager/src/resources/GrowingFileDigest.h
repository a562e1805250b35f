#pragma once

#include <boost/filesystem/path.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace Kovalen::UpdateManager
{

/** Computes the MD5 of a file while another thread appends to it, so that only the last bytes remain
    to be digested when the writer is done.

    The digest thread reads the bytes back from the file itself (a descriptor opened at construction),
    never from the writer's buffers, so the result is the checksum of what lies on disk. The file's
    existing bytes are digested first.

    Owned by the writer (a download job), which calls Advance and Finish from its own thread; the
    digest thread is started by the constructor and joined by Finish or the destructor. Any doubt
    (the file cannot be opened or read, it changed size or identity) makes Finish return an empty
    text, so the caller measures the file the ordinary way.
*/
class GrowingFileDigest
{
public:
    explicit GrowingFileDigest(const boost::filesystem::path& path);
    ~GrowingFileDigest();

    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

    /** The file's first size bytes are written out (flushed to the system) and may be digested. */
    void Advance(std::int64_t size);

    /** Blocks until size bytes are digested, then returns the lower-case hexadecimal MD5 of the file
        if it still is exactly those bytes, or an empty text when that cannot be vouched for.
    */
    std::string Finish(std::int64_t size);

private:
    void Run();
    void Stop();

    boost::filesystem::path mPath;
    int mDescriptor = -1;
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::int64_t mAvailable = 0; // guarded by mMutex
    std::int64_t mDigested = 0;  // guarded by mMutex
    bool mStopping = false;      // guarded by mMutex
    bool mFailed = false;        // guarded by mMutex
    std::string mChecksum;       // written by the digest thread before it ends; read after the join
    std::thread mThread;
};

} // namespace Kovalen::UpdateManager
