#include "ListeningSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "HelperLog.h"

namespace Kovalen::Helper
{

namespace
{

constexpr int kSystemdFirstFd = 3;

std::runtime_error Failure(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server answers on the socket file at path.
bool SomeoneListens(const sockaddr_un& address)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answered;
}

} // namespace

ListeningSocket::ListeningSocket(int fd, std::string path, bool ownsFile, dev_t device, ino_t inode)
    : mFd(fd), mPath(std::move(path)), mOwnsFile(ownsFile), mDevice(device), mInode(inode)
{
}

ListeningSocket::~ListeningSocket()
{
    ::close(mFd);
    struct stat status
    {
    };
    // Another helper may have replaced the file meanwhile; its socket is not ours to remove.
    if (mOwnsFile && ::lstat(mPath.c_str(), &status) == 0 && status.st_dev == mDevice &&
        status.st_ino == mInode)
        ::unlink(mPath.c_str());
}

std::unique_ptr<ListeningSocket> ListeningSocket::Open(const std::string& path)
{
    if (std::unique_ptr<ListeningSocket> handed = FromSystemd())
        return handed;
    return Bind(path);
}

std::unique_ptr<ListeningSocket> ListeningSocket::FromSystemd()
{
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    if (pidText == nullptr || countText == nullptr)
        return nullptr;
    const long pid = std::strtol(pidText, nullptr, 10);
    const long count = std::strtol(countText, nullptr, 10);
    // Meant for this process only; children must not take it for theirs.
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid != ::getpid() || count < 1)
        return nullptr;
    if (count > 1)
        HelperLog::Line("systemd passed ", count, " sockets; using the first");

    const int fd = kSystemdFirstFd;
    int listening = 0;
    int type = 0;
    socklen_t length = sizeof(listening);
    sockaddr_un address{};
    socklen_t addressLength = sizeof(address);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0 ||
        (length = sizeof(type), ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length)) != 0 ||
        type != SOCK_STREAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        address.sun_family != AF_UNIX)
        throw std::runtime_error("the socket systemd passed is not a listening Unix stream socket");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const std::size_t pathLength =
        ::strnlen(address.sun_path, std::min<std::size_t>(sizeof(address.sun_path),
                                                          addressLength - offsetof(sockaddr_un, sun_path)));
    return std::unique_ptr<ListeningSocket>(
        new ListeningSocket(fd, std::string(address.sun_path, pathLength), false, 0, 0));
}

std::unique_ptr<ListeningSocket> ListeningSocket::Bind(const std::string& path)
{
    sockaddr_un address{};
    if (!MakeAddress(path, address))
        throw std::runtime_error("the socket path is empty or too long: " + path);

    struct stat status
    {
    };
    if (::lstat(path.c_str(), &status) == 0)
    {
        if (!S_ISSOCK(status.st_mode))
            throw std::runtime_error(path + " exists and is not a socket; not replacing it");
        if (SomeoneListens(address))
            throw std::runtime_error("another server already listens on " + path);
        if (::unlink(path.c_str()) != 0)
            throw Failure("cannot remove the stale socket " + path);
        HelperLog::Line("replaced the stale socket ", path);
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw Failure("cannot make a socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        const std::runtime_error error = Failure("cannot bind " + path);
        ::close(fd);
        throw error;
    }
    // Any local user may connect: each request is checked on its own merits.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::lstat(path.c_str(), &status) != 0)
    {
        const std::runtime_error error = Failure("cannot listen on " + path);
        ::close(fd);
        ::unlink(path.c_str());
        throw error;
    }
    return std::unique_ptr<ListeningSocket>(
        new ListeningSocket(fd, path, true, status.st_dev, status.st_ino));
}

} // namespace Kovalen::Helper
