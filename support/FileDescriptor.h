#pragma once

#include <unistd.h>

namespace Kovalen
{

/** Owns one POSIX file descriptor and closes it when it goes out of scope. -1 owns nothing.
    Not copyable; any thread, one at a time. Close() reports a failed close (a delayed write
    error) as false.
*/
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : mFd(fd) {}
    ~FileDescriptor()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return mFd; }

    /** Closes now; true when there was nothing to close or the close succeeded. */
    bool Close()
    {
        const int fd = mFd;
        mFd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int mFd;
};

} // namespace Kovalen
