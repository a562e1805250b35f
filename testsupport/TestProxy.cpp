/*
 * Runs tinyproxy as a child process on a loopback port. Start writes a configuration into the
 * temporary folder, spawns the proxy and polls until it accepts connections, and the constructor
 * retries Start when the proxy exits early. Stop sends SIGTERM and reaps the process; Url and Log
 * build the address and read the logs from the stored options and folder.
 */
#include "TestProxy.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace Kovalen::Test
{

namespace
{

constexpr const char* kProxyTool = "/usr/bin/tinyproxy";

// Binding port 0 lets the system pick a free port; the socket closes on return, so the port is
// free but not held.
std::uint16_t FreePort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

bool Accepts(std::uint16_t port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        // The timespan is 0 s and 200000 µs, a 200 ms connect limit; any Poco exception means
        // nothing listens yet.
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace

std::string TestProxy::MissingPrerequisite()
{
    if (::access(kProxyTool, X_OK) != 0)
        return std::string(kProxyTool) + " is not installed (scripts/setup installs it)";
    return {};
}

TestProxy::TestProxy(const Options& options) : mOptions(options)
{
    // The port is free when chosen and taken by the proxy a moment later: another process may
    // take it first, and the proxy then ends at once; a new port is tried.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        if (Start(options))
            return;
    }
    // Log carries tinyproxy's own messages as the reason.
    throw std::runtime_error("tinyproxy did not start: " + Log());
}

TestProxy::~TestProxy()
{
    Stop();
}

bool TestProxy::Start(const Options& options)
{
    mPort = FreePort();
    const boost::filesystem::path config = mDir / "tinyproxy.conf";
    std::string text = "Port " + std::to_string(mPort) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 32\n"
                       "LogLevel Connect\n"
                       "DisableViaHeader Yes\n"
                       "LogFile \"" +
                       (mDir / "proxy.log").string() + "\"\n";
    // A client from an address that no Allow line names is refused with 403.
    text += options.refuse ? "Allow 192.0.2.1\n" : "Allow 127.0.0.1\n";
    if (!options.user.empty())
        text += "BasicAuth " + options.user + " " + options.password + "\n";
    WriteFile(config, text);

    // mPid is waited on and signalled later, so the proxy must stay the spawned process itself.
    std::vector<std::string> arguments = {kProxyTool, "-d", "-c", config.string()};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string output = (mDir / "output.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is appended to output.log and standard error is duplicated onto it; other
    // descriptors are closed in the child.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int error = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
    {
        mPid = -1;
        throw std::runtime_error(std::string("cannot start ") + kProxyTool);
    }

    // Waits up to 10 s, checking every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        // With WNOHANG, a proxy that already exited, for instance because the port was taken, is
        // reaped and Start returns false, so a new port is tried.
        if (::waitpid(mPid, &status, WNOHANG) == mPid)
        {
            mPid = -1;
            return false;
        }
        if (Accepts(mPort))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not ready in time: the running proxy is stopped before another attempt.
    Stop();
    return false;
}

void TestProxy::Stop()
{
    // mPid is -1 when nothing runs, so Stop may be called again, as the destructor does.
    if (mPid <= 0)
        return;
    ::kill(mPid, SIGTERM);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR)
    {
    }
    mPid = -1;
}

std::string TestProxy::Url() const
{
    const std::string credentials =
        mOptions.user.empty() ? "" : mOptions.user + ":" + mOptions.password + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(mPort);
}

std::string TestProxy::Log() const
{
    std::string log;
    for (const char* name : {"proxy.log", "output.log"})
    {
        boost::system::error_code error;
        if (boost::filesystem::exists(mDir / name, error))
            log += ReadFile(mDir / name);
    }
    return log;
}

} // namespace Kovalen::Test
