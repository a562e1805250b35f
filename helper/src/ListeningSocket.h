#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace Kovalen::Helper
{

/** The helper's listening Unix socket: the one systemd hands over by socket activation
    (LISTEN_PID/LISTEN_FDS, read without libsystemd), or one bound at a path.

    A bound socket file is made 0666 (under a umask, not by a chmod by path), since any local user
    may ask and the helper checks peers and signatures itself. A root helper binds only in a folder
    of root's that nobody else can write, below folders of root's that others cannot write or that
    are sticky; otherwise Open throws. A stale socket file at the path is replaced, but a file that
    is not a socket, or a socket someone still answers on, is left alone and reported. The
    destructor closes the socket and removes the file it made, if that file is still the same one.
    Owned by main; Open changes the process's umask for a moment, so it runs before any thread
    starts. Not shared between threads except for reading Fd().
*/
class ListeningSocket
{
public:
    /** Throws std::runtime_error with one line when no socket can be had. */
    static std::unique_ptr<ListeningSocket> Open(const std::string& path);

    ~ListeningSocket();

    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int Fd() const { return mFd; }
    const std::string& Path() const { return mPath; }

private:
    ListeningSocket(int fd, std::string path, bool ownsFile, dev_t device, ino_t inode);

    static std::unique_ptr<ListeningSocket> FromSystemd();
    static std::unique_ptr<ListeningSocket> Bind(const std::string& givenPath);

    const int mFd;
    const std::string mPath;
    const bool mOwnsFile;
    const dev_t mDevice;
    const ino_t mInode;
};

} // namespace Kovalen::Helper
