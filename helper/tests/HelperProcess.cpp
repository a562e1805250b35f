#include "HelperProcess.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "MessageFrame.h"

extern char** environ;

namespace Kovalen::Test
{

namespace
{

using Kovalen::IPC::MessageFrame;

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
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
}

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

HelperProcess::HelperProcess(const boost::filesystem::path& root, const boost::filesystem::path& keys,
                             const boost::filesystem::path& socketDir, const boost::filesystem::path& state)
    : mSocketDir(socketDir)
{
    const std::string logPath = (mLogDir / "helper.log").string();
    const std::string stateDir = state.empty() ? (mLogDir / "state").string() : state.string();
    std::vector<std::string> arguments = {HELPER_PATH, "--root",       root.string(),
                                          "--keys",    keys.string(),  "--state",
                                          stateDir,    "--socket-dir", socketDir.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int error = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " HELPER_PATH);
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
    if (!boost::filesystem::exists(mLogDir / "helper.log", error))
        return {};
    return ReadFile(mLogDir / "helper.log");
}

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
    if (mPid <= 0)
        return -1;
    ::kill(mPid, SIGTERM);
    const int status = WaitFor(mPid);
    mPid = -1;
    return status;
}

std::optional<std::string> HelperProcess::Ask(const std::string& socketPath, const std::string& message)
{
    MessageFrame request(MessageFrame::Kind::Request);
    request.AddString("source", "updater");
    request.AddData("message", message);
    const std::string received = Exchange(socketPath, *request.Encode(), false);
    if (received.size() < 4)
        return std::nullopt;
    const std::uint32_t length =
        MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(received.data()));
    MessageFrame reply;
    if (received.size() < 4 + length ||
        !MessageFrame::Decode(std::string_view(received).substr(4, length), reply) ||
        reply.GetKind() != MessageFrame::Kind::Reply || !reply.FindData("message"))
        return std::nullopt;
    return std::string(*reply.FindData("message"));
}

std::string HelperProcess::Exchange(const std::string& socketPath, const std::string& bytes, bool closeWrite)
{
    const int fd = Connect(socketPath);
    if (fd < 0)
        return {};
    std::string received;
    if (SendAll(fd, bytes))
    {
        if (closeWrite)
            ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (;;)
        {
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
    ::close(fd);
    return received;
}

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
    if (WaitFor(pid) != 0)
        return std::nullopt;
    return reply;
}

} // namespace Kovalen::Test
