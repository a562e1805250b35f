#include "PeerFileReader.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "HelperLog.h"

namespace Kovalen::Helper
{

namespace
{

constexpr std::size_t kBufferSize = std::size_t{256} * 1024;
// Room for a few buffers in flight, so the child and the helper rarely wait for each other.
constexpr int kPipeSize = 1024 * 1024;
// A killed child is gone within microseconds unless the kernel is stuck in a FUSE call of its;
// the helper does not wait longer than this for it.
constexpr std::chrono::seconds kReapTimeLimit{5};

enum class Mode
{
    Signature, // stream path + ".minisig", at most kMaxSignatureBytes
    Package    // stream path, exactly the expected size
};

// What the child reports through its status pipe: the step that failed (Done when none), the
// errno of that step, and a number (a size) where the step has one.
enum class Step : int
{
    Done,
    Drop,
    StatPackage,
    OpenPackage,
    PackageNotRegular,
    PackageTooLarge,
    PackageSizeDiffers,
    PackageShrank,
    PackageGrew,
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
    std::uint64_t value;
};

// Everything the child needs, made before the fork: the child must not allocate.
struct ChildJob
{
    Mode mode;
    bool drop;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    std::size_t groupCount;
    const char* packagePath;
    const char* signaturePath;
    std::uint64_t size; // Package: the exact size expected
    int dataFd;
    int statusFd;
    char* buffer;
};

// ---- Child side: only async-signal-safe system calls from here to the end of RunChild. ----

[[noreturn]] void Report(int statusFd, Step step, int error, std::uint64_t value = 0)
{
    const ChildStatus status{step, error, value};
    [[maybe_unused]] const ssize_t ignored = ::write(statusFd, &status, sizeof(status));
    ::_exit(step == Step::Done ? 0 : 1);
}

// Closes every descriptor from 3 up except the two the child works with, so that the user whose
// rights it takes gets nothing else of the helper's (other clients' sockets, the listener, staging
// files).
void CloseAllBut(int a, int b)
{
    const int low = std::min(a, b);
    const int high = std::max(a, b);
    if (low > 3)
        ::close_range(3, static_cast<unsigned int>(low) - 1, 0);
    if (high > low + 1)
        ::close_range(static_cast<unsigned int>(low) + 1, static_cast<unsigned int>(high) - 1, 0);
    ::close_range(static_cast<unsigned int>(high) + 1, ~0u, 0);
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

bool WriteAll(int fd, const char* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length)
    {
        const ssize_t written = ::write(fd, data + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Streams up to limit bytes of in into the pipe; total says how many went. The kernel copies
// (sendfile); plain reads and writes where it cannot. False, with error set, on a failure.
bool Stream(int in, int pipe, std::uint64_t limit, char* buffer, std::uint64_t& total, int& error)
{
    total = 0;
    bool kernelCopy = true;
    while (total < limit)
    {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize * 4, limit - total));
        ssize_t count = 0;
        if (kernelCopy)
        {
            count = ::sendfile(pipe, in, nullptr, want);
            if (count < 0 && total == 0 && (errno == EINVAL || errno == ENOSYS))
            {
                kernelCopy = false;
                continue;
            }
        }
        else
        {
            count = ::read(in, buffer, std::min(want, kBufferSize));
            if (count > 0 && !WriteAll(pipe, buffer, static_cast<std::size_t>(count)))
            {
                error = errno;
                return false;
            }
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
        {
            error = errno;
            return false;
        }
        if (count == 0)
            return true;
        total += static_cast<std::uint64_t>(count);
    }
    return true;
}

// Opens a regular file without following it into a FIFO or device (O_NONBLOCK: a FIFO would
// otherwise block the open until someone writes); its size goes to size.
int OpenRegular(const char* path, Step openFailed, Step notRegular, std::uint64_t& size, int statusFd)
{
    const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        Report(statusFd, openFailed, errno);
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        Report(statusFd, notRegular, 0);
    size = static_cast<std::uint64_t>(status.st_size);
    return fd;
}

// The helper's standard output and error (the journal, a log file) are no business of a process
// its user may signal and, were it dumpable, reach: they become /dev/null.
void DetachOutput(int a, int b)
{
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO})
    {
        if (fd == a || fd == b)
            continue;
        if (null < 0 || ::dup2(null, fd) < 0)
            ::close(fd);
    }
    if (null >= 0 && null != a && null != b && null > STDERR_FILENO)
        ::close(null);
}

[[noreturn]] void RunChild(const ChildJob& job)
{
    DetachOutput(job.dataFd, job.statusFd);
    CloseAllBut(job.dataFd, job.statusFd);
    if (job.drop && !DropTo(job.uid, job.gid, job.groups, job.groupCount))
        Report(job.statusFd, Step::Drop, errno);
    // Changing the uid already made the child non-dumpable; said again so that the client cannot
    // attach to it, whatever fs.suid_dumpable says.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    std::uint64_t size = 0;
    std::uint64_t total = 0;
    int error = 0;
    if (job.mode == Mode::Signature)
    {
        // Said first, without opening it: a package that cannot be one is the clearer refusal.
        struct stat package
        {
        };
        if (::stat(job.packagePath, &package) != 0)
            Report(job.statusFd, Step::OpenPackage, errno);
        if (!S_ISREG(package.st_mode))
            Report(job.statusFd, Step::PackageNotRegular, 0);
        const int fd = OpenRegular(job.signaturePath, Step::OpenSignature, Step::SignatureNotRegular, size,
                                   job.statusFd);
        if (size > PeerFileReader::kMaxSignatureBytes)
            Report(job.statusFd, Step::SignatureTooLarge, 0, size);
        // One byte more than allowed is asked for, so a file that grew past the limit shows.
        if (!Stream(fd, job.dataFd, PeerFileReader::kMaxSignatureBytes + 1, job.buffer, total, error))
            Report(job.statusFd, Step::CopySignature, error);
        Report(job.statusFd, Step::Done, 0, total);
    }

    const int fd =
        OpenRegular(job.packagePath, Step::OpenPackage, Step::PackageNotRegular, size, job.statusFd);
    if (size > PeerFileReader::kMaxPackageBytes)
        Report(job.statusFd, Step::PackageTooLarge, 0, size);
    if (size != job.size)
        Report(job.statusFd, Step::PackageSizeDiffers, 0, size);
    if (!Stream(fd, job.dataFd, job.size, job.buffer, total, error))
        Report(job.statusFd, Step::CopyPackage, error);
    if (total < job.size)
        Report(job.statusFd, Step::PackageShrank, 0, total);
    char extra = 0;
    ssize_t count = 0;
    do
        count = ::read(fd, &extra, 1);
    while (count < 0 && errno == EINTR);
    if (count > 0)
        Report(job.statusFd, Step::PackageGrew, 0);
    Report(job.statusFd, Step::Done, 0, total);
}

// ---- Parent side. ----

std::string Describe(const ChildStatus& status, const std::string& path, uid_t uid, std::uint64_t expected)
{
    const std::string signature = path + ".minisig";
    const std::string reason = status.error != 0 ? std::string(": ") + std::strerror(status.error) : "";
    switch (status.step)
    {
    case Step::Done:
        return {};
    case Step::Drop:
        return "could not take the rights of uid " + std::to_string(uid) + reason;
    case Step::StatPackage:
    case Step::OpenPackage:
        return "cannot open the package " + path + " as uid " + std::to_string(uid) + reason;
    case Step::PackageNotRegular:
        return "the package " + path + " is not a regular file";
    case Step::PackageTooLarge:
        return "the package " + path + " is larger than " + std::to_string(PeerFileReader::kMaxPackageBytes) +
               " bytes";
    case Step::PackageSizeDiffers:
        return "the package " + path + " is " + std::to_string(status.value) + " bytes, not the " +
               std::to_string(expected) + " bytes expected";
    case Step::PackageShrank:
        return "the package " + path + " became shorter while it was copied";
    case Step::PackageGrew:
        return "the package " + path + " became longer while it was copied";
    case Step::CopyPackage:
        return "cannot read the package " + path + reason;
    case Step::OpenSignature:
        return "the package is not signed: cannot open " + signature + " as uid " + std::to_string(uid) +
               reason;
    case Step::SignatureNotRegular:
        return "the signature " + signature + " is not a regular file";
    case Step::SignatureTooLarge:
        return "the signature " + signature + " is larger than " +
               std::to_string(PeerFileReader::kMaxSignatureBytes) + " bytes";
    case Step::CopySignature:
        return "cannot read the signature " + signature + reason;
    }
    return "reading the package failed";
}

// Kills the child (a stopped one too) and reaps it, waiting at most kReapTimeLimit.
void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kReapTimeLimit;
    auto pause = std::chrono::microseconds(50);
    for (;;)
    {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            HelperLog::Line("child ", pid, " does not end after SIGKILL; leaving it");
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

void ClosePair(int fds[2])
{
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0)
        {
            ::close(fds[i]);
            fds[i] = -1;
        }
}

// Runs one child for mode and collects what it streams: onData gets the bytes (never more than
// limit in all; more is a failure), status what the child reported. Empty on success, else one
// line; the child is gone when it returns.
std::string RunReader(Mode mode, const PeerCredentials& peer, const std::string& path, std::uint64_t size,
                      std::uint64_t limit, std::chrono::milliseconds timeLimit, int stopFd,
                      const std::function<bool(const char*, std::size_t)>& onData, ChildStatus& status)
{
    // Root reads as the client; an unprivileged helper (tests, a user's own service) can only
    // serve its own user, since it has no rights to take.
    const bool drop = ::geteuid() == 0;
    if (!drop && peer.uid != ::geteuid())
        return "the helper does not run as root, so it cannot read files as uid " + std::to_string(peer.uid);

    const std::string signaturePath = path + ".minisig";
    const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    int data[2] = {-1, -1};
    int statusPipe[2] = {-1, -1};
    if (::pipe2(data, O_CLOEXEC) != 0 || ::pipe2(statusPipe, O_CLOEXEC) != 0)
    {
        const int error = errno;
        ClosePair(data);
        return std::string("cannot make a pipe: ") + std::strerror(error);
    }
    ::fcntl(data[1], F_SETPIPE_SZ, kPipeSize); // a smaller pipe only costs speed

    const ChildJob job{mode,
                       drop,
                       peer.uid,
                       peer.gid,
                       peer.groups.data(),
                       peer.groups.size(),
                       path.c_str(),
                       signaturePath.c_str(),
                       size,
                       data[1],
                       statusPipe[1],
                       buffer.get()};
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        const int error = errno;
        ClosePair(data);
        ClosePair(statusPipe);
        return std::string("cannot start a child process: ") + std::strerror(error);
    }
    if (pid == 0)
        RunChild(job);
    ::close(data[1]);
    ::close(statusPipe[1]);

    std::size_t received = 0;
    std::uint64_t total = 0;
    bool dataOpen = true;
    bool statusOpen = true;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    while ((dataOpen || statusOpen) && failure.empty())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            failure = "reading " + path + " as uid " + std::to_string(peer.uid) + " took longer than " +
                      std::to_string((timeLimit.count() + 999) / 1000) + " s";
            break;
        }
        pollfd fds[3] = {{dataOpen ? data[0] : -1, POLLIN, 0},
                         {statusOpen ? statusPipe[0] : -1, POLLIN, 0},
                         {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
        {
            failure = std::string("cannot wait for the child process: ") + std::strerror(errno);
            break;
        }
        if (ready <= 0)
            continue;
        if (stopFd >= 0 && fds[2].revents != 0)
        {
            failure = "the helper is stopping";
            break;
        }
        if (fds[0].revents != 0)
        {
            const ssize_t count = ::read(data[0], buffer.get(), kBufferSize);
            if (count < 0 && errno != EINTR && errno != EAGAIN)
                failure = std::string("cannot read from the child process: ") + std::strerror(errno);
            else if (count == 0)
                dataOpen = false;
            else if (count > 0)
            {
                total += static_cast<std::uint64_t>(count);
                if (total > limit)
                    failure = mode == Mode::Signature
                                  ? "the signature " + signaturePath + " is larger than " +
                                        std::to_string(PeerFileReader::kMaxSignatureBytes) + " bytes"
                                  : "the package " + path + " became longer while it was copied";
                else if (!onData(buffer.get(), static_cast<std::size_t>(count)))
                    failure = "cannot write the copy of " + path;
            }
        }
        if (fds[1].revents != 0)
        {
            const ssize_t count =
                ::read(statusPipe[0], reinterpret_cast<char*>(&status) + received, sizeof(status) - received);
            if (count == 0 || (count < 0 && errno != EINTR))
                statusOpen = false;
            else if (count > 0)
                received += static_cast<std::size_t>(count);
        }
    }
    KillAndReap(pid);
    ::close(data[0]);
    ::close(statusPipe[0]);

    if (!failure.empty())
        return failure;
    if (received != sizeof(status))
        return "reading " + path + " as uid " + std::to_string(peer.uid) + " failed";
    if (status.step != Step::Done)
        return Describe(status, path, peer.uid, size);
    // The child's word is not taken for it: what arrived is what counts.
    if (mode == Mode::Package && total != size)
        return "the package " + path + " became shorter while it was copied";
    return {};
}

} // namespace

std::chrono::milliseconds PeerFileReader::CopyTimeLimit(std::uint64_t size)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(kCopyBaseTime) +
           std::chrono::milliseconds(size / (kMinCopyRate / 1000));
}

std::string PeerFileReader::ReadSignature(const PeerCredentials& peer, const std::string& packagePath,
                                          std::string& text, int stopFd)
{
    text.clear();
    ChildStatus status{Step::Done, 0, 0};
    return RunReader(
        Mode::Signature, peer, packagePath, 0, kMaxSignatureBytes, kSignatureTimeLimit, stopFd,
        [&text](const char* data, std::size_t length)
        {
            text.append(data, length);
            return true;
        },
        status);
}

std::string PeerFileReader::CopyPackage(const PeerCredentials& peer, const std::string& path,
                                        std::uint64_t size, int out, int stopFd,
                                        const std::function<bool(const char*, std::size_t)>& onData)
{
    if (size > kMaxPackageBytes)
        return "the package " + path + " is larger than " + std::to_string(kMaxPackageBytes) + " bytes";
    ChildStatus status{Step::Done, 0, 0};
    return RunReader(
        Mode::Package, peer, path, size, size, CopyTimeLimit(size), stopFd,
        [&](const char* data, std::size_t length)
        { return (!onData || onData(data, length)) && WriteAll(out, data, length); },
        status);
}

} // namespace Kovalen::Helper
