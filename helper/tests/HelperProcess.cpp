/*
 * Starts the updater-helper executable for a test and talks to it over its Unix socket. The
 * constructor spawns it directly, or forks and switches identity first when a uid is given, with
 * standard error appended to helper.log in mLogDir. It then polls that log for "listening on"
 * before returning, and Stop or the destructor sends SIGTERM and reaps it. AskOn builds a
 * MessageFrame request, ExchangeOn reads until one length-prefixed reply is complete, and Ask and
 * Exchange wrap this with Connect and close. ConnectAs forks a child under another identity whose
 * connections are passed back over a socketpair, so the helper sees that user as the peer while
 * the test holds them.
 */
#include "HelperProcess.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "MessageFrame.h"

// Passed to posix_spawn so the helper and the probe client inherit the test's environment.
extern char** environ;

namespace Kovalen::Test
{

namespace
{

using Kovalen::IPC::MessageFrame;

// Returns a connected stream socket, or -1. The path is cut to fit sun_path and stays
// NUL-terminated, because address is zeroed and strncpy copies at most size-1 bytes.
int Connect(const std::string& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        ::close(fd);
        return -1;
    }
    // A receive timeout, so a silent helper makes recv fail instead of blocking the test forever.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE, and any count of zero or less gives false.
bool SendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// With closeWrite, it half-closes and reads until the peer closes or the timeout expires. Without
// it, reading stops once the 4-byte length prefix plus that many bytes are in; a prefix of 20
// stops at 24 bytes or more. Whatever arrived is returned, and the result is empty when sending
// failed.
std::string ExchangeOn(int fd, const std::string& bytes, bool closeWrite)
{
    // Long enough for a request that waits in line behind others.
    const timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    if (SendAll(fd, bytes))
    {
        if (closeWrite)
            ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (;;)
        {
            // Zero (peer closed) and -1 (timeout or error) both end reading; bytes already
            // received are kept.
            const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
            if (count <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(count));
            // One whole reply is all a request gets; stop there unless told to read to the end.
            if (!closeWrite && received.size() >= 4 &&
                received.size() >=
                    4 + MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(received.data())))
                break;
        }
    }
    return received;
}

// Reaps pid, retrying on EINTR, and returns the exit code; -1 when waitpid fails or a signal ended
// the process.
int WaitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// The empty state path makes the delegated constructor create a state folder inside mLogDir.
HelperProcess::HelperProcess(const boost::filesystem::path& root, const boost::filesystem::path& keys,
                             const boost::filesystem::path& socketDir, const Options& options)
    : HelperProcess(root, keys, socketDir, {}, options)
{
}

HelperProcess::HelperProcess(const boost::filesystem::path& root, const boost::filesystem::path& keys,
                             const boost::filesystem::path& socketDir, const boost::filesystem::path& state,
                             const Options& options)
    : mSocketDir(socketDir)
{
    const std::string logPath = (mLogDir / "helper.log").string();
    // With no state given, the state folder is "state" under the temporary log folder.
    const std::string stateDir = state.empty() ? (mLogDir / "state").string() : state.string();
    // The folder is created here only when this object makes it and the helper runs as another
    // user; a caller's state folder is left untouched.
    if (state.empty() && options.uid)
    {
        // The helper's user must own its state folder, and reach it.
        ::chmod(mLogDir.Path().c_str(), 0711);
        if (::mkdir(stateDir.c_str(), 0700) != 0 ||
            ::chown(stateDir.c_str(), *options.uid, *options.uid) != 0)
            throw std::runtime_error("cannot make a state folder for uid " + std::to_string(*options.uid));
    }
    // argv points into these strings, so arguments must stay alive until spawn or exec has used
    // them.
    std::vector<std::string> arguments = {HELPER_PATH, "--root",       root.string(),
                                          "--keys",    keys.string(),  "--state",
                                          stateDir,    "--socket-dir", socketDir.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (options.uid)
    {
        // Another user: set up in a forked child before exec.
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0)
            throw std::runtime_error("cannot open the helper's log");
        mPid = ::fork();
        if (mPid == 0)
        {
            ::dup2(log, 2);
            // Groups and gid are changed while still root, and uid last, because after setresuid
            // the process can no longer change them. Exit code 126 marks a failed identity change
            // and 127 a failed exec.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(*options.uid, *options.uid, *options.uid) != 0 ||
                ::setresuid(*options.uid, *options.uid, *options.uid) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(log);
        if (mPid < 0)
            throw std::runtime_error("cannot start " HELPER_PATH);
    }
    else
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens helper.log itself as its standard error, appending, so the log grows
        // across restarts sharing mLogDir.
        posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int error = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("cannot start " HELPER_PATH);
    }
    // On failure the log is read before Stop, so the exception carries what the helper printed.
    if (!WaitForLog("listening on", std::chrono::seconds(10)))
    {
        const std::string log = Log();
        Stop();
        throw std::runtime_error("the helper did not start: " + log);
    }
}

HelperProcess::~HelperProcess()
{
    Stop();
}

std::string HelperProcess::SocketPath() const
{
    return (mSocketDir / "com.Kovalen.UpdaterHelper.socket").string();
}

std::string HelperProcess::Log() const
{
    boost::system::error_code error;
    // A missing log gives an empty string instead of an error, e.g. before the helper has written
    // anything.
    if (!boost::filesystem::exists(mLogDir / "helper.log", error))
        return {};
    return ReadFile(mLogDir / "helper.log");
}

// Rereads the whole log every 10 ms. It returns true as soon as text appears and false after the
// deadline. If the helper has exited, it answers from the final log without waiting out the
// timeout.
bool HelperProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Log().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        int status = 0;
        if (mPid > 0 && ::waitpid(mPid, &status, WNOHANG) == mPid)
            return Log().find(text) != std::string::npos; // it ended; the pid is reaped below
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int HelperProcess::Stop()
{
    // With no process, -1 is returned without signalling, so the destructor after an explicit Stop
    // does nothing.
    if (mPid <= 0)
        return -1;
    ::kill(mPid, SIGTERM);
    const int status = WaitFor(mPid);
    // Cleared so a later Stop or the destructor sends no second signal.
    mPid = -1;
    return status;
}

// Each request gets its own connection, closed after the reply; nullopt when the connect fails.
std::optional<std::string> HelperProcess::Ask(const std::string& socketPath, const std::string& message)
{
    const int fd = Connect(socketPath);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> reply = AskOn(fd, message);
    ::close(fd);
    return reply;
}

std::optional<std::string> HelperProcess::AskOn(int fd, const std::string& message)
{
    // The request carries source "updater" and message as a data field.
    MessageFrame request(MessageFrame::Kind::Request);
    request.AddString("source", "updater");
    request.AddData("message", message);
    const std::string received = ExchangeOn(fd, *request.Encode(), false);
    if (received.size() < 4)
        return std::nullopt;
    const std::uint32_t length =
        MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(received.data()));
    MessageFrame reply;
    // A reply is accepted only if its whole body arrived, it decodes, it is of kind Reply and it
    // has message data. For example, 10 bytes received against a prefix of 20 gives nullopt.
    if (received.size() < 4 + length ||
        !MessageFrame::Decode(std::string_view(received).substr(4, length), reply) ||
        reply.GetKind() != MessageFrame::Kind::Reply || !reply.FindData("message"))
        return std::nullopt;
    return std::string(*reply.FindData("message"));
}

// Raw bytes with no framing. An empty string means either that the connect failed or that nothing
// came back.
std::string HelperProcess::Exchange(const std::string& socketPath, const std::string& bytes, bool closeWrite)
{
    const int fd = Connect(socketPath);
    if (fd < 0)
        return {};
    std::string received = ExchangeOn(fd, bytes, closeWrite);
    ::close(fd);
    return received;
}

std::vector<pid_t> HelperProcess::Children() const
{
    std::vector<pid_t> children;
    boost::system::error_code error;
    // Linux /proc lists each thread's children. With mPid at -1 the folder does not exist, the
    // iterator fails and the result is empty.
    const boost::filesystem::path tasks = "/proc/" + std::to_string(mPid) + "/task";
    for (boost::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error))
    {
        std::istringstream list(ReadFile(it->path() / "children"));
        for (pid_t pid = 0; list >> pid;)
            children.push_back(pid);
    }
    return children;
}

std::vector<int> HelperProcess::ConnectAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                          const std::string& socketPath, std::size_t count)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // The peer credentials of a connection are those of the process that connects; the
        // descriptors then go to the test, which keeps them.
        ::close(pair[0]);
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(1);
        for (std::size_t i = 0; i < count; ++i)
        {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
                ::_exit(1);
            // One data byte carries each SCM_RIGHTS message, since a stream socket sends ancillary
            // data only with ordinary data.
            char byte = 0;
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
            if (::sendmsg(pair[1], &message, MSG_NOSIGNAL) != 1)
                ::_exit(1);
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    std::vector<int> fds;
    // Skipped when fork failed, and it stops early if the child exits or sends something other
    // than a descriptor.
    while (pid > 0 && fds.size() < count)
    {
        char byte = 0;
        iovec data{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC gives received descriptors close-on-exec, like the test's own sockets.
        if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) != 1)
            break;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
            break;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
        fds.push_back(fd);
    }
    ::close(pair[0]);
    if (pid > 0)
        WaitFor(pid);
    // All or nothing: a partial set is closed and an empty vector returned. Note that count 0 also
    // yields empty.
    if (fds.size() != count)
    {
        for (const int fd : fds)
            ::close(fd);
        fds.clear();
    }
    return fds;
}

std::optional<std::string> HelperProcess::AskAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                                const std::string& socketPath, const std::string& message)
{
    const std::vector<int> fds = ConnectAs(uid, gid, groups, socketPath, 1);
    if (fds.empty())
        return std::nullopt;
    std::optional<std::string> reply = AskOn(fds[0], message);
    ::close(fds[0]);
    return reply;
}

// Runs the client binary with "--as uid:gid", for example "--as 501:20", then the socket path and
// message, and captures its standard output through a pipe.
std::optional<std::string> HelperProcess::AskAs(uid_t uid, gid_t gid, const std::string& socketPath,
                                                const std::string& message)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return std::nullopt;
    std::vector<std::string> arguments = {
        HELPER_CLIENT_PATH, "--as", std::to_string(uid) + ":" + std::to_string(gid), socketPath, message};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end becomes the client's descriptor 1; dup2 clears its close-on-exec flag.
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (error != 0)
    {
        ::close(output[0]);
        return std::nullopt;
    }
    std::string reply;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(output[0], buffer, sizeof(buffer))) > 0)
        reply.append(buffer, static_cast<std::size_t>(count));
    ::close(output[0]);
    // A nonzero exit or a signal discards any output; exit 0 returns the output exactly as read.
    if (WaitFor(pid) != 0)
        return std::nullopt;
    return reply;
}

} // namespace Kovalen::Test
