// updater-helper: the root service that installs signed packages for the updater.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "HelperLog.h"
#include "HelperOptions.h"
#include "HelperServer.h"
#include "HelperState.h"
#include "ListeningSocket.h"
#include "OneShotInstall.h"
#include "PackageInstaller.h"
#include "RequestHandler.h"
#include "TrustedKeys.h"

using namespace Kovalen::Helper;

namespace
{

// The install root as one real path without trailing slash ("" for "/"), so that the archive
// writer's refusal to write through links never trips over a link above the root.
bool ResolveRoot(const std::string& given, std::string& root)
{
    char resolved[PATH_MAX];
    struct stat status
    {
    };
    if (::realpath(given.c_str(), resolved) == nullptr || ::stat(resolved, &status) != 0 ||
        !S_ISDIR(status.st_mode))
        return false;
    root = resolved;
    if (root == "/")
        root.clear();
    return true;
}

// As root: every folder above the real path folder must be root's and writable by no one else
// (or, like /tmp, sticky with the next folder root's), since whoever could rename one could put
// another tree where the helper installs, or another state or key folder where it reads them.
bool SafeAncestors(const std::string& folder, std::string& error)
{
    if (::geteuid() != 0)
        return true;
    std::string parent = "/";
    std::size_t start = 1;
    while (start < folder.size())
    {
        std::size_t slash = folder.find('/', start);
        if (slash == std::string::npos)
            slash = folder.size();
        const std::string child = folder.substr(0, slash);
        struct stat parentStatus
        {
        };
        struct stat childStatus
        {
        };
        if (::lstat(parent.c_str(), &parentStatus) != 0)
        {
            error = "cannot look at " + parent + ": " + std::strerror(errno);
            return false;
        }
        // A folder still to be made (the state folder on a first start) will be root's; nothing
        // lies below it yet.
        const bool missing = ::lstat(child.c_str(), &childStatus) != 0;
        if (missing && errno != ENOENT)
        {
            error = "cannot look at " + child + ": " + std::strerror(errno);
            return false;
        }
        const bool childIsRoots = missing || childStatus.st_uid == 0;
        const bool othersWrite = (parentStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (parentStatus.st_uid != 0 ||
            (othersWrite && !((parentStatus.st_mode & S_ISVTX) != 0 && childIsRoots)))
        {
            error =
                parent + " must belong to root and be writable by no one else, as it lies above " + folder;
            return false;
        }
        if (missing)
            return true;
        parent = child;
        start = slash + 1;
    }
    return true;
}

// The real path of a folder that may not exist yet (its parent must).
std::string RealFolder(const std::string& given)
{
    char resolved[PATH_MAX];
    if (::realpath(given.c_str(), resolved) != nullptr)
        return resolved;
    std::string path = given;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::realpath(parent.c_str(), resolved) == nullptr)
        return given;
    const std::string base = std::string(resolved) == "/" ? "" : resolved;
    return base + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// Where a root service keeps the locks of the install roots: root's alone, so no user can take
// one. A lock on the root folder itself could be taken by any user able to open it, and would keep
// the service from ever starting.
constexpr const char* kRootLockDir = "/run/updater-helper";

// Takes the service lock of the install root for the process's life: its descriptor, or -1 with
// error set (busy when another service holds it). As root, the lock is a file in kRootLockDir named
// after the root folder's device and inode; a helper that is not root (a test's) locks the root
// folder itself, as it cannot write there.
int LockRoot(const std::string& root, bool& busy, std::string& error)
{
    busy = false;
    const std::string shown = root.empty() ? "/" : root;
    if (::geteuid() != 0)
    {
        const int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        busy = fd >= 0 && errno == EWOULDBLOCK;
        error = std::string("cannot lock the install root ") + shown + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    struct stat rootStatus
    {
    };
    struct stat dirStatus
    {
    };
    if (::stat(shown.c_str(), &rootStatus) != 0 || (::mkdir(kRootLockDir, 0700) != 0 && errno != EEXIST))
    {
        error = std::string("cannot make ") + kRootLockDir + ": " + std::strerror(errno);
        return -1;
    }
    const int dirFd = ::open(kRootLockDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0 || ::fstat(dirFd, &dirStatus) != 0 || dirStatus.st_uid != 0 ||
        (dirStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        error = std::string("refusing ") + kRootLockDir +
                ": it must be a folder of root's that no one else may write";
        if (dirFd >= 0)
            ::close(dirFd);
        return -1;
    }
    const std::string name = "root-" + std::to_string(static_cast<unsigned long long>(rootStatus.st_dev)) +
                             "-" + std::to_string(static_cast<unsigned long long>(rootStatus.st_ino)) +
                             ".lock";
    const int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dirFd);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    busy = fd >= 0 && errno == EWOULDBLOCK;
    error = std::string("cannot lock ") + kRootLockDir + "/" + name + ": " + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    HelperOptions options;
    std::string error;
    if (!HelperOptions::Parse(std::vector<std::string>(argv + 1, argv + argc), options, error))
    {
        std::fprintf(stderr, "updater-helper: %s\n%s\n", error.c_str(), HelperOptions::kUsage);
        return 2;
    }
    std::string root;
    if (!ResolveRoot(options.root, root))
    {
        HelperLog::Line("the install root ", options.root, " is not a folder");
        return 1;
    }
    if (sodium_init() < 0)
    {
        HelperLog::Line("libsodium cannot start");
        return 1;
    }
    ::umask(022);

    // The lock comes first: a second helper must leave the first one's staging and journal alone.
    const std::string stateDir = RealFolder(options.stateDir);
    const std::string keysDir = RealFolder(options.keysDir);
    for (const std::string& folder : {root.empty() ? std::string("/") : root, stateDir, keysDir})
    {
        if (!SafeAncestors(folder, error))
        {
            HelperLog::Line("refusing to start: ", error);
            return 1;
        }
    }
    // A service locks the root too, first, so that two services given different state folders
    // still exclude each other, and the second one makes nothing. Held (like the state folder's
    // service lock) until the process ends. The one-shot mode takes neither: it is the way left
    // to the user when the service's install failed, so it must run while the service does; its
    // install waits for the service's (the state folder's install lock) instead, so both must use
    // the same state folder, as they do by default.
    const bool oneShot = !options.installFile.empty();
    if (!oneShot)
    {
        bool busy = false;
        if (LockRoot(root, busy, error) < 0)
        {
            if (busy)
                HelperLog::Line("refusing to start: another updater-helper is running on the install root ",
                                root.empty() ? "/" : root);
            else
                HelperLog::Line("refusing to start: ", error);
            return 1;
        }
    }
    const std::unique_ptr<HelperState> state =
        HelperState::Open(stateDir, error, oneShot ? HelperState::Role::OneShot : HelperState::Role::Service);
    if (!state)
    {
        HelperLog::Line("refusing to start: ", error);
        return 1;
    }
    // Signals are taken by sigwait below; blocked before any thread starts, so every thread
    // inherits the mask and none is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try
    {
        // Installs stay refused while an unfinished one could not be undone; the line says why.
        // While another process installs, its staging folder is its own: the recovery then waits
        // for the next install, which makes it first.
        if (state->TryLockInstalls())
        {
            HelperState::InstallLockHold installLock(*state);
            PackageInstaller::Recover(root, *state);
        }
        else
            HelperLog::Line("another updater-helper is installing; an unfinished install is recovered "
                            "before the next one");
        if (oneShot)
        {
            // One package opened by hand on the desktop (through pkexec), checked as the service would.
            RequestHandler handler(root, keysDir, *state);
            return OneShotInstall::Run(options.installFile, handler);
        }
        const std::size_t keyCount = TrustedKeys::Load(keysDir).Keys().size();
        HelperLog::Line(keyCount, " trusted key(s) in ", keysDir, "; installing under ",
                        root.empty() ? "/" : root, "; state in ", stateDir);

        const std::unique_ptr<ListeningSocket> socket = ListeningSocket::Open(options.SocketPath());
        RequestHandler handler(root, keysDir, *state);
        HelperServer server(socket->Fd(), handler);
        std::thread serving([&server] { server.Run(); });
        HelperLog::Line("listening on ", socket->Path());

        int signal = 0;
        sigwait(&stopSignals, &signal);
        HelperLog::Line("stopping (signal ", signal, ")");
        server.Stop();
        serving.join();
    }
    catch (const std::exception& exception)
    {
        HelperLog::Line(exception.what());
        return 1;
    }
    HelperLog::Line("stopped");
    return 0;
}
