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

    /** state: the helper's state folder; empty for a fresh one of the test's own. */
    HelperProcess(const boost::filesystem::path& root, const boost::filesystem::path& keys,
                  const boost::filesystem::path& socketDir, const boost::filesystem::path& state = {});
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

    /** Runs the probe client as uid/gid (root only): the reply, or nothing. */
    static std::optional<std::string> AskAs(uid_t uid, gid_t gid, const std::string& socketPath,
                                            const std::string& message);

private:
    TempDir mLogDir;
    boost::filesystem::path mSocketDir;
    pid_t mPid = -1;
};

} // namespace Kovalen::Test
