#include "PeerFileReader.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Kovalen::Helper
{

namespace
{

constexpr std::size_t kCopyBufferSize = std::size_t{256} * 1024;
constexpr int kProgressPeriodMs = 5;

// What the child reports through its status pipe: the step that failed (Done when none) and
// the errno of that step.
enum class Step : int
{
    Done,
    Drop,
    OpenPackage,
    PackageNotRegular,
    PackageTooLarge,
    CopyPackage,
    OpenSignature,
    SignatureNotRegular,
    SignatureTooLarge,
    CopySignature
};

struct ChildStatus
{
    Step step;
    int error;
};

// ---- Child side: only async-signal-safe system calls from here to the end of RunChild. ----

[[noreturn]] void Report(int statusFd, Step step, int error)
{
    const ChildStatus status{step, error};
    [[maybe_unused]] const ssize_t ignored = ::write(statusFd, &status, sizeof(status));
    ::_exit(step == Step::Done ? 0 : 1);
}

// Closes every descriptor from 3 up except the three the child works with, so that the user
// whose rights it takes gets nothing else of the helper's (other clients' sockets, the listener).
void CloseAllBut(int a, int b, int c)
{
    int keep[3] = {a, b, c};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (keep[j] < keep[i])
            {
                const int t = keep[i];
                keep[i] = keep[j];
                keep[j] = t;
            }
    unsigned int first = 3;
    for (const int fd : keep)
    {
        if (static_cast<unsigned int>(fd) > first)
            ::close_range(first, static_cast<unsigned int>(fd) - 1, 0);
        first = static_cast<unsigned int>(fd) + 1;
    }
    ::close_range(first, ~0u, 0);
}

bool DropTo(uid_t uid, gid_t gid, const gid_t* groups, std::size_t groupCount)
{
    // Groups first, then gid, then uid: after the uid is gone the others can no longer change.
    if (::setgroups(groupCount, groups) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        return false;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ruid != uid || euid != uid || suid != uid)
        return false;
    if (::getresgid(&rgid, &egid, &sgid) != 0 || rgid != gid || egid != gid || sgid != gid)
        return false;
    if (::getgroups(0, nullptr) != static_cast<int>(groupCount))
        return false;
    // The proof that root is gone for good: getting it back must fail.
    if (uid != 0 && ::setresuid(0, 0, 0) == 0)
        return false;
    return true;
}

// Copies all of in to out, at most limit bytes; the step says which failure happened. The kernel
// copies (sendfile: one pass through the page cache); plain reads and writes where it cannot.
Step CopyAll(int in, int out, std::uint64_t limit, char* buffer, Step tooLarge, Step failed, int& error)
{
    std::uint64_t total = 0;
    bool kernelCopy = true;
    for (;;)
    {
        // One byte more than allowed is asked for, so a file that grew past the limit shows.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(kCopyBufferSize * 16, limit + 1 - std::min(total, limit)));
        ssize_t count = 0;
        if (kernelCopy)
        {
            count = ::sendfile(out, in, nullptr, want);
            if (count < 0 && total == 0 && (errno == EINVAL || errno == ENOSYS))
            {
                kernelCopy = false;
                continue;
            }
        }
        else
        {
            count = ::read(in, buffer, std::min(want, kCopyBufferSize));
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            error = errno;
            return failed;
        }
        if (count == 0)
            return Step::Done;
        total += static_cast<std::uint64_t>(count);
        if (total > limit) // a file that grows while it is copied
            return tooLarge;
        if (kernelCopy)
            continue;
        ssize_t done = 0;
        while (done < count)
        {
            const ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
            {
                error = written < 0 ? errno : ENOSPC;
                return failed;
            }
            done += written;
        }
    }
}

// Opens a regular file without following it into a FIFO or device (O_NONBLOCK: a FIFO would
// otherwise block the open until someone writes) and checks its size.
int OpenRegular(const char* path, std::uint64_t limit, Step openFailed, Step notRegular, Step tooLarge,
                Step& step, int& error)
{
    const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = errno;
        step = openFailed;
        return -1;
    }
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
        step = notRegular;
        return -1;
    }
    if (static_cast<std::uint64_t>(status.st_size) > limit)
    {
        step = tooLarge;
        return -1;
    }
    return fd;
}

[[noreturn]] void RunChild(bool drop, const PeerCredentials& peer, const std::vector<gid_t>& groups,
                           const char* packagePath, const char* signaturePath, int packageOut,
                           int signatureOut, int statusFd, char* buffer)
{
    CloseAllBut(packageOut, signatureOut, statusFd);
    if (drop && !DropTo(peer.uid, peer.gid, groups.data(), groups.size()))
        Report(statusFd, Step::Drop, errno);
    // Changing the uid already made the child non-dumpable; said again so that the client cannot
    // attach to it and take the staging descriptors, whatever fs.suid_dumpable says.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    Step step = Step::Done;
    int error = 0;
    const int package = OpenRegular(packagePath, PeerFileReader::kMaxPackageBytes, Step::OpenPackage,
                                    Step::PackageNotRegular, Step::PackageTooLarge, step, error);
    if (package < 0)
        Report(statusFd, step, error);
    step = CopyAll(package, packageOut, PeerFileReader::kMaxPackageBytes, buffer, Step::PackageTooLarge,
                   Step::CopyPackage, error);
    if (step != Step::Done)
        Report(statusFd, step, error);

    const int signature = OpenRegular(signaturePath, PeerFileReader::kMaxSignatureBytes, Step::OpenSignature,
                                      Step::SignatureNotRegular, Step::SignatureTooLarge, step, error);
    if (signature < 0)
        Report(statusFd, step, error);
    step = CopyAll(signature, signatureOut, PeerFileReader::kMaxSignatureBytes, buffer,
                   Step::SignatureTooLarge, Step::CopySignature, error);
    Report(statusFd, step, error);
}

// ---- Parent side. ----

std::string Describe(const ChildStatus& status, const std::string& path, const PeerCredentials& peer)
{
    const std::string signature = path + ".minisig";
    const std::string reason = status.error != 0 ? std::string(": ") + std::strerror(status.error) : "";
    switch (status.step)
    {
    case Step::Done:
        return {};
    case Step::Drop:
        return "could not take the rights of uid " + std::to_string(peer.uid) + reason;
    case Step::OpenPackage:
        return "cannot open the package " + path + " as uid " + std::to_string(peer.uid) + reason;
    case Step::PackageNotRegular:
        return "the package " + path + " is not a regular file";
    case Step::PackageTooLarge:
        return "the package " + path + " is larger than " + std::to_string(PeerFileReader::kMaxPackageBytes) +
               " bytes";
    case Step::CopyPackage:
        return "cannot copy the package " + path + reason;
    case Step::OpenSignature:
        return "the package is not signed: cannot open " + signature + " as uid " + std::to_string(peer.uid) +
               reason;
    case Step::SignatureNotRegular:
        return "the signature " + signature + " is not a regular file";
    case Step::SignatureTooLarge:
        return "the signature " + signature + " is larger than " +
               std::to_string(PeerFileReader::kMaxSignatureBytes) + " bytes";
    case Step::CopySignature:
        return "cannot copy the signature " + signature + reason;
    }
    return "reading the package failed";
}

pid_t WaitForChild(pid_t pid)
{
    int status = 0;
    pid_t result = 0;
    do
        result = ::waitpid(pid, &status, 0);
    while (result < 0 && errno == EINTR);
    return result;
}

} // namespace

std::vector<gid_t> PeerFileReader::GroupsOf(uid_t uid, gid_t gid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr)
        return {};

    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::string PeerFileReader::Copy(const PeerCredentials& peer, const std::string& path, int packageOut,
                                 int signatureOut, int stopFd, const std::function<bool()>& whileCopying)
{
    // Root reads as the client; an unprivileged helper (tests, a user's own service) can only
    // serve its own user, since it has no rights to take.
    const bool drop = ::geteuid() == 0;
    if (!drop && peer.uid != ::geteuid())
        return "the helper does not run as root, so it cannot read files as uid " + std::to_string(peer.uid);

    // Everything the child needs is made before the fork: it must not allocate.
    const std::vector<gid_t> groups = drop ? GroupsOf(peer.uid, peer.gid) : std::vector<gid_t>();
    const std::string signaturePath = path + ".minisig";
    const std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);

    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0)
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        const int error = errno;
        ::close(statusPipe[0]);
        ::close(statusPipe[1]);
        return std::string("cannot start a child process: ") + std::strerror(error);
    }
    if (pid == 0)
        RunChild(drop, peer, groups, path.c_str(), signaturePath.c_str(), packageOut, signatureOut,
                 statusPipe[1], buffer.get());
    ::close(statusPipe[1]);

    ChildStatus status{Step::Done, 0};
    std::size_t received = 0;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            failure = "reading the package took longer than " + std::to_string(kTimeout.count()) + " minutes";
            break;
        }
        if (whileCopying && !whileCopying())
        {
            failure = "cannot read the package copy";
            break;
        }
        pollfd fds[2] = {{statusPipe[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int wait = whileCopying ? kProgressPeriodMs : 60000;
        const int ready =
            ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), wait)));
        if (ready < 0 && errno != EINTR)
        {
            failure = std::string("cannot wait for the child process: ") + std::strerror(errno);
            break;
        }
        if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0)
        {
            failure = "the helper is stopping";
            break;
        }
        if (ready <= 0 || fds[0].revents == 0)
            continue;
        const ssize_t count =
            ::read(statusPipe[0], reinterpret_cast<char*>(&status) + received, sizeof(status) - received);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break; // the child is gone
        received += static_cast<std::size_t>(count);
        if (received == sizeof(status))
            break;
    }
    if (!failure.empty())
        ::kill(pid, SIGKILL);
    WaitForChild(pid);
    ::close(statusPipe[0]);

    if (!failure.empty())
        return failure;
    if (received != sizeof(status))
        return "reading the package as uid " + std::to_string(peer.uid) + " failed";
    return Describe(status, path, peer);
}

} // namespace Kovalen::Helper
