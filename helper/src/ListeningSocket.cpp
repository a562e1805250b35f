#include "ListeningSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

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

// For a root helper: throws unless folder and every folder above it belong to root and nobody
// else can swap what they hold: the folder itself writable by root only, the ones above writable
// by root only or sticky (where others cannot rename what is root's). A link on the way must be
// root's, and where it leads is checked the same way.
void CheckSocketFolder(const std::string& folder, int depth = 0)
{
    if (depth > 8)
        throw std::runtime_error("refusing the socket folder " + folder + ": too many links");
    std::vector<std::string> folders = {"/"};
    for (std::size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
        folders.push_back(folder.substr(0, at));
    if (folder.size() > 1 && folder.back() != '/')
        folders.push_back(folder);
    for (std::size_t i = 0; i < folders.size(); ++i)
    {
        struct stat status
        {
        };
        if (::lstat(folders[i].c_str(), &status) != 0)
            throw Failure("cannot check the socket folder " + folders[i]);
        const auto refuse = [&]
        {
            return std::runtime_error("refusing the socket folder " + folder + ": " + folders[i] +
                                      " must be a folder of root's that no one else can write");
        };
        if (S_ISLNK(status.st_mode))
        {
            char target[PATH_MAX];
            if (status.st_uid != 0)
                throw refuse();
            if (::realpath(folders[i].c_str(), target) == nullptr)
                throw Failure("cannot follow " + folders[i]);
            CheckSocketFolder(target, depth + 1);
            continue;
        }
        const bool last = i + 1 == folders.size();
        const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            (othersWrite && (last || (status.st_mode & S_ISVTX) == 0)))
            throw refuse();
    }
}

// The socket folder as an absolute real path; for a root helper, one that CheckSocketFolder
// accepts (then nobody else can change what the real path leads to).
std::string SocketFolder(const std::string& given)
{
    std::string absolute = given;
    if (absolute.empty() || absolute[0] != '/')
    {
        char current[PATH_MAX];
        if (::getcwd(current, sizeof(current)) == nullptr)
            throw Failure("cannot find the current folder");
        absolute = std::string(current) + "/" + given;
    }
    if (::geteuid() == 0)
        CheckSocketFolder(absolute);
    char resolved[PATH_MAX];
    if (::realpath(absolute.c_str(), resolved) == nullptr)
        throw Failure("cannot find the socket folder " + given);
    return resolved;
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

std::unique_ptr<ListeningSocket> ListeningSocket::Bind(const std::string& givenPath)
{
    // A root helper binds only where no user can swap the socket file or a folder above it.
    const std::size_t slash = givenPath.rfind('/');
    const std::string folder =
        SocketFolder(slash == std::string::npos ? "." : givenPath.substr(0, std::max<std::size_t>(slash, 1)));
    const std::string path = (folder == "/" ? "" : folder) + "/" + givenPath.substr(slash + 1);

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
    // Any local user may connect: each request is checked on its own merits. The mode comes with
    // the file (a umask around bind), never from a chmod by path that a swapped link could turn.
    const mode_t previous = ::umask(0111);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(previous);
    if (bound != 0)
    {
        const std::runtime_error error = Failure("cannot bind " + path);
        ::close(fd);
        throw error;
    }
    if (::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &status) != 0)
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
