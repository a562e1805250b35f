/*
 * Starts a tool with posix_spawn from an argument list, optionally pointing its standard streams
 * at files, waits for it and turns the outcome into a shell-style status; CommandText renders the
 * same list for log lines.
 */
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

extern char** environ;

namespace Kovalen::UpdateManager
{

namespace
{

constexpr int kNotStartedStatus = 127 << 8; // what a shell reports for a command it cannot run

} // namespace

int ChildProcess::RunAndWait(const std::vector<std::string>& arguments)
{
    return RunAndWait(arguments, Streams());
}

int ChildProcess::RunAndWait(const std::vector<std::string>& arguments, const Streams& streams)
{
    if (arguments.empty())
        return kNotStartedStatus;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // argv only borrows the strings of arguments, which outlive the spawn; the final null entry
    // ends the list for posix_spawn.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return kNotStartedStatus;
    // The addopen calls only record the paths; a file that cannot be opened fails the spawn.
    bool opened = true;
    const std::pair<int, const std::string*> redirections[] = {
        {0, &streams.input}, {1, &streams.output}, {2, &streams.error}};
    for (const auto& [fd, path] : redirections)
    {
        if (path->empty())
            continue;
        const int flags = fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
        // Once one addopen fails, the short circuit skips the rest. Input is opened read-only; the
        // mode 0600 applies only to output files that get created.
        opened = opened && posix_spawn_file_actions_addopen(&actions, fd, path->c_str(), flags, 0600) == 0;
    }
    if (!opened)
    {
        posix_spawn_file_actions_destroy(&actions);
        return kNotStartedStatus;
    }
    // A tool that stays behind (the image mounter does) must not keep our sockets and files open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so arguments[0] must be the program's path.
    const int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0)
        return kNotStartedStatus;

    int status = 0;
    // A wait interrupted by a signal is retried; any other failure leaves the tool's outcome
    // unknown.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return kNotStartedStatus;
    }
    // A normal exit becomes the exit code times 256, so exit code 3 gives 768; a tool killed by a
    // signal keeps its raw wait status.
    if (WIFEXITED(status))
        return WEXITSTATUS(status) << 8;
    return status;
}

std::string ChildProcess::CommandText(const std::vector<std::string>& arguments)
{
    std::string text;
    for (const std::string& argument : arguments)
    {
        if (!text.empty())
            text += ' ';
        // Example: the argument a"b&c is written as "a&"b&&c".
        text += '"';
        for (const char c : argument)
        {
            if (c == '"' || c == '&')
                text += '&';
            text += c;
        }
        text += '"';
    }
    return text;
}

} // namespace Kovalen::UpdateManager
