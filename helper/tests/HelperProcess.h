#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"

namespace Kovalen::Test
{

/** The real updater-helper executable, started for a test with its own root, key folder and
    socket folder, its standard error kept in a file.

        HelperProcess helper(root, keys, socketDir);       // returns once it listens
        EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), "run ..."), "ok");

    The constructor throws std::runtime_error when the helper does not come up within 10 seconds;
    the destructor stops it with SIGTERM. One thread.
*/
class HelperProcess
{
public:
    static constexpr const char* kCommand = "run /usr/sbin/installer -verboseR -target / -pkg ";

    /** How the helper is started; the defaults start it as the test's own user. */
    struct Options
    {
        std::optional<uid_t> uid; // run as this uid (and gid), root only
    };

    /** With a fresh state folder of the test's own. */
    HelperProcess(const boost::filesystem::path& root, const boost::filesystem::path& keys,
                  const boost::filesystem::path& socketDir, const Options& options = {});

    /** With the state folder state (kept by the caller, e.g. across a restart). */
    HelperProcess(const boost::filesystem::path& root, const boost::filesystem::path& keys,
                  const boost::filesystem::path& socketDir, const boost::filesystem::path& state,
                  const Options& options = {});
    ~HelperProcess();

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    std::string SocketPath() const;
    pid_t Pid() const { return mPid; }

    /** Everything the helper wrote on standard error so far. */
    std::string Log() const;

    /** Waits until the log holds text. */
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

    /** Sends SIGTERM and waits; the exit status (-1 when killed by a signal). */
    int Stop();

    /** Sends one request with message on a new connection and returns the reply text; nothing
        when the connection ends without a well-formed reply.
    */
    static std::optional<std::string> Ask(const std::string& socketPath, const std::string& message);

    /** Writes bytes on a new connection, then (closeWrite) shuts the sending side, and returns
        everything the helper sends until it closes the connection or 10 seconds pass.
    */
    static std::string Exchange(const std::string& socketPath, const std::string& bytes, bool closeWrite);

    /** Processes the helper started that are still there (readers of packages). */
    std::vector<pid_t> Children() const;

    /** count connections to the socket, made by a child process running as uid, gid and groups
        (root only), so the helper sees that user as the peer of each. The caller owns the
        descriptors; empty when the connections could not be made.
    */
    static std::vector<int> ConnectAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                      const std::string& socketPath, std::size_t count);

    /** Sends one request with message on fd (a connection) and returns the reply text. */
    static std::optional<std::string> AskOn(int fd, const std::string& message);

    /** Ask, on a connection made as uid and gid with the given groups (root only). */
    static std::optional<std::string> AskAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                                            const std::string& socketPath, const std::string& message);

    /** Runs the probe client as uid/gid (root only): the reply, or nothing. */
    static std::optional<std::string> AskAs(uid_t uid, gid_t gid, const std::string& socketPath,
                                            const std::string& message);

private:
    TempDir mLogDir;
    boost::filesystem::path mSocketDir;
    pid_t mPid = -1;
};

} // namespace Kovalen::Test
