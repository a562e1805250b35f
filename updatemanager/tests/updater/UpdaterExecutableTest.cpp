/*
 * Runs the built updater executable with bad command lines and checks that it writes only the
 * usage text to standard output and exits with status 1. RunUpdater execs the binary with its own
 * path as argv[0], reads the child's stdout through a pipe until end of file, and then waits for
 * the child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

struct Outcome
{
    int status = -1; // the wait status
    std::string output;
};

// Runs the updater as built with arguments and collects its standard output.
Outcome RunUpdater(const std::vector<std::string>& arguments)
{
    // execv takes non-const char pointers, hence the const_cast; the strings in arguments must
    // stay alive until the exec.
    std::vector<char*> argv{const_cast<char*>(UPDATER_EXECUTABLE_PATH)};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    Outcome outcome;
    int pipeFds[2];
    // If the pipe cannot be made, the outcome keeps status -1 and empty output.
    if (::pipe(pipeFds) != 0)
        return outcome;
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    // The parent has already closed its write end, so read sees end of file once the child's copy
    // is closed. Reading before waitpid means a child that fills the pipe is not left blocked.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, &outcome.status, 0);
    return outcome;
}

} // namespace

TEST(UpdaterExecutableTest, BadCommandLinePrintsOnlyTheUsageAndExitsWithOne)
{
    const std::string usage =
        "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
        "Example: updater --product-sku myproduct -- \"/Application/Kovalen/My Product.app\" myarg1 myarg2\n";
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--product-sku"}, {"--product-sku", ""}, {"--", "--product-sku", "A"}};
    for (const std::vector<std::string>& arguments : cases)
    {
        const Outcome outcome = RunUpdater(arguments);
        SCOPED_TRACE(::testing::PrintToString(arguments));
        ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
        EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
        EXPECT_EQ(outcome.output, usage);
    }
}
