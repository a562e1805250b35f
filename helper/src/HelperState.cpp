/*
 * Keeps the helper's state on disk through descriptors opened once in Open: the state folder, its
 * products subfolder and the two lock files, with every later call made relative to those
 * descriptors rather than by path. Open checks ownership and mode, takes the service lock for a
 * service, and hands the descriptors to the object, which closes them in its destructor.
 * LockInstalls or TryLockInstalls is taken around calls to Record, WriteJournal and RemoveJournal.
 * Record and WriteJournal go through Replace, whose "~" temporaries Products skips while listing
 * records.
 */
#include "HelperState.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "HelperLog.h"
#include "PackageFacts.h"

namespace Kovalen::Helper
{

namespace
{

constexpr const char* kLockName = "lock";
constexpr const char* kInstallLockName = "install-lock";
constexpr const char* kJournalName = "journal";
constexpr const char* kProductsName = "products";
// A record or journal longer than this is read as a failure rather than held whole.
constexpr std::size_t kMaxRecordBytes = 1024 * 1024;

std::string ErrnoText(const std::string& what)
{
    // Reads errno at the moment of the call, so it must come before anything else that may change
    // errno.
    return what + ": " + std::strerror(errno);
}

// A folder only the helper's user can read or change.
bool Private(int fd)
{
    struct stat status
    {
    };
    // Passes only a directory owned by the effective uid with no group or other permission bits;
    // mode 0750 fails because 0750 & 077 is 050.
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

int OpenFolder(int atFd, const char* name, bool create)
{
    // O_NOFOLLOW makes a symlink as the last component fail to open instead of leading elsewhere.
    int fd = ::openat(atFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create)
    {
        // EEXIST is tolerated so that a folder made by someone else between the first openat and
        // mkdirat is still opened; the second openat fails if the name is not a directory.
        if (::mkdirat(atFd, name, 0700) != 0 && errno != EEXIST)
            return -1;
        fd = ::openat(atFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

bool ReadAt(int folderFd, const std::string& name, std::string& text)
{
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[8192];
    for (;;)
    {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        // Stops on end of file, on an error other than EINTR, or once more than kMaxRecordBytes
        // has been gathered; only a clean end of file reports success, so an over-long file
        // returns false.
        if (count <= 0 || text.size() > kMaxRecordBytes)
        {
            ::close(fd);
            return count == 0;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        // A short write is continued from where it stopped; a zero result or an error other than
        // EINTR gives up with false.
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

} // namespace

HelperState::HelperState(std::string dir, int dirFd, int productsFd, int lockFd, int installLockFd)
    : mDir(std::move(dir))
    , mDirFd(dirFd)
    , mProductsFd(productsFd)
    , mLockFd(lockFd)
    , mInstallLockFd(installLockFd)
{
}

// Open builds the object only with valid descriptors, except mLockFd, which is -1 in the one-shot
// role and is therefore checked before closing.
HelperState::~HelperState()
{
    ::close(mProductsFd);
    ::close(mInstallLockFd);
    if (mLockFd >= 0)
        ::close(mLockFd); // releases the service lock
    ::close(mDirFd);
}

std::unique_ptr<HelperState> HelperState::Open(const std::string& dir, std::string& error, Role role)
{
    // Only the last component is created when missing, so the parent of dir must already exist.
    const int dirFd = OpenFolder(AT_FDCWD, dir.c_str(), true);
    if (dirFd < 0)
    {
        error = ErrnoText("cannot open the state folder " + dir);
        return nullptr;
    }
    if (!Private(dirFd))
    {
        ::close(dirFd);
        error = "refusing the state folder " + dir + ": it must be a folder of uid " +
                std::to_string(::geteuid()) + " that no one else may use (mode 0700)";
        return nullptr;
    }
    // The lock file is created with mode 0600 even for a one-shot process, which closes it again
    // below; each failure path closes every descriptor opened so far.
    const int lockFd = ::openat(dirFd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0)
    {
        error = ErrnoText("cannot open the lock file in " + dir);
        ::close(dirFd);
        return nullptr;
    }
    // LOCK_NB makes a second service fail at once with EWOULDBLOCK instead of waiting, and that
    // errno selects the message about another running helper.
    if (role == Role::Service && ::flock(lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        error = errno == EWOULDBLOCK ? "another updater-helper is running with the state folder " + dir
                                     : ErrnoText("cannot lock " + dir + "/" + kLockName);
        ::close(lockFd);
        ::close(dirFd);
        return nullptr;
    }
    const int installLockFd =
        ::openat(dirFd, kInstallLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (installLockFd < 0)
    {
        error = ErrnoText("cannot open the install lock file in " + dir);
        ::close(lockFd);
        ::close(dirFd);
        return nullptr;
    }
    // The products folder must pass the same ownership and mode test as the state folder.
    const int productsFd = OpenFolder(dirFd, kProductsName, true);
    if (productsFd < 0 || !Private(productsFd))
    {
        error = productsFd < 0
                    ? ErrnoText("cannot open " + dir + "/" + kProductsName)
                    : "refusing " + dir + "/" + kProductsName + ": it must be private to the helper";
        if (productsFd >= 0)
            ::close(productsFd);
        ::close(installLockFd);
        ::close(lockFd);
        ::close(dirFd);
        return nullptr;
    }
    if (role == Role::OneShot)
    {
        // Only a service holds the service lock file open, so its lock goes when it ends.
        ::close(lockFd);
        return std::unique_ptr<HelperState>(new HelperState(dir, dirFd, productsFd, -1, installLockFd));
    }
    return std::unique_ptr<HelperState>(new HelperState(dir, dirFd, productsFd, lockFd, installLockFd));
}

std::string HelperState::LockInstalls(int stopFd, std::chrono::milliseconds limit)
{
    // The deadline is fixed once; each pass tries the lock without blocking, then waits at most
    // 100 ms. With the default ten-minute limit the refusal text reads "600 s".
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool told = false;
    for (;;)
    {
        if (::flock(mInstallLockFd, LOCK_EX | LOCK_NB) == 0)
            return {};
        // EINTR is retried like contention; any other flock error ends the wait at once.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return ErrnoText("cannot lock " + mDir + "/" + kInstallLockName);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return "refused: an install by another updater-helper did not end within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                   " s; try again later";
        if (!told)
        {
            HelperLog::Line("waiting for the install another updater-helper is making");
            told = true;
        }
        // Polled rather than a blocking flock, so that a stop is noticed within a tenth of a second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd stop{stopFd, POLLIN, 0};
        // With stopFd -1, poll gets zero descriptors and only sleeps for the timeout; a readable
        // stopFd ends the wait without taking the lock.
        if (::poll(&stop, stopFd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), 100))) > 0)
            return "the helper is stopping";
    }
}

bool HelperState::TryLockInstalls()
{
    // Unlike LockInstalls, never waits and gives no reason on failure.
    return ::flock(mInstallLockFd, LOCK_EX | LOCK_NB) == 0;
}

void HelperState::UnlockInstalls()
{
    ::flock(mInstallLockFd, LOCK_UN);
}

bool HelperState::Products(std::map<std::string, Product>& products, std::string& error) const
{
    products.clear();
    // A fresh descriptor for the same folder is opened because fdopendir takes ownership and
    // closedir closes it, which keeps mProductsFd open.
    const int fd = ::openat(mProductsFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr)
    {
        if (fd >= 0)
            ::close(fd);
        error = ErrnoText("cannot read " + mDir + "/" + kProductsName);
        return false;
    }
    // Names are gathered and the directory closed before any record is read.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
    {
        // "~" never starts a SKU: such names are records being written.
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name.front() != '~')
            names.push_back(name);
    }
    ::closedir(dir);

    for (const std::string& name : names)
    {
        std::string text;
        Product product;
        bool good = ReadAt(mProductsFd, name, text);
        std::size_t start = 0;
        // Lines end at '\n'; a final line without one is still read and blank lines are skipped,
        // while any other line without a "version " or "folder " prefix marks the record damaged.
        while (good && start < text.size())
        {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            if (line.rfind("version ", 0) == 0)
                product.version = line.substr(8);
            else if (line.rfind("folder ", 0) == 0)
                product.folders.push_back(line.substr(7));
            else if (!line.empty())
                good = false;
        }
        // An unreadable or damaged record, or one whose version PackageFacts::VersionNumber maps
        // to 0, ends the whole listing with false, leaving products holding only the records read
        // before it.
        if (!good || PackageFacts::VersionNumber(product.version) == 0)
        {
            error = "the record " + mDir + "/" + kProductsName + "/" + name + " is damaged";
            return false;
        }
        products[name] = std::move(product);
    }
    return true;
}

std::string HelperState::Replace(int folderFd, const std::string& name, const std::string& text)
{
    // The temporary name starts with "~", which Products never takes for a SKU, so a half-written
    // record is never listed.
    const std::string temporary = "~" + name;
    const int fd =
        ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return ErrnoText("cannot write in the state folder " + mDir);
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    // errno is saved because close may overwrite the write or fsync error that the message
    // reports.
    const int savedErrno = errno;
    ::close(fd);
    if (!written)
    {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        errno = savedErrno;
        return ErrnoText("cannot write in the state folder " + mDir);
    }
    // Syncing the folder after renameat makes the rename itself survive a crash.
    if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0 || ::fsync(folderFd) != 0)
        return ErrnoText("cannot update " + name + " in the state folder " + mDir);
    return {};
}

std::string HelperState::Record(const std::string& sku, const Product& product)
{
    // Version 2.1 with folders app and app-data gives "version 2.1\nfolder app\nfolder
    // app-data\n", the form Products parses back.
    std::string text = "version " + product.version + "\n";
    for (const std::string& folder : product.folders)
        text += "folder " + folder + "\n";
    return Replace(mProductsFd, sku, text);
}

bool HelperState::ReadJournal(std::string& text) const
{
    return ReadAt(mDirFd, kJournalName, text);
}

std::string HelperState::WriteJournal(const std::string& text)
{
    return Replace(mDirFd, kJournalName, text);
}

std::string HelperState::RemoveJournal()
{
    // A journal that is already absent counts as removed; the folder is synced either way so the
    // removal is durable.
    if (::unlinkat(mDirFd, kJournalName, 0) != 0 && errno != ENOENT)
        return ErrnoText("cannot remove the journal in " + mDir);
    if (::fsync(mDirFd) != 0)
        return ErrnoText("cannot sync the state folder " + mDir);
    return {};
}

} // namespace Kovalen::Helper
