/*
 * Tests the updater's command line. ParseCommandLine turns arguments into a SKU, a usage-error
 * flag and a quoted relaunch command line. RelaunchProgramPath strips quoting from the first
 * relaunch entry, and PrintUsage writes the help text. Relaunch and FinishProcess replace or end
 * the process, so they run inside forked children whose exit status and output files are checked.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "DyLib.h"
#include "Log.h"
#include "TempDir.h"

using namespace Kovalen::Updater;

// A missing or empty SKU is a usage error. A repeated option keeps the last value, but a trailing
// option without a value is an error. The word after --product-sku is taken as the value even when
// it is "--". Everything after the first "--" is a relaunch argument, wrapped in one pair of
// quotes unless it already has them, so "\"x" becomes "\"x\"". Options are case-sensitive, and
// "-v" is ignored. The SKU is compared only when parsing succeeded.
TEST(CommandLineTest, ParsesSkuAndRelaunchArguments)
{
    struct Case
    {
        std::vector<std::string> arguments;
        bool usageError;
        std::string sku;
        std::vector<std::string> relaunch;
    };
    const Case cases[] = {
        {{}, true, "", {}},
        {{"--product-sku"}, true, "", {}},
        {{"--product-sku", ""}, true, "", {}},
        {{"--product-sku", "A", "--product-sku", "B"}, false, "B", {}},
        {{"--product-sku", "A", "--product-sku"}, true, "A", {}},
        {{"--product-sku", "--", "x"}, false, "--", {}},
        {{"--", "--product-sku", "A"}, true, "", {"\"--product-sku\"", "\"A\""}},
        {{"-v", "--product-sku", "A"}, false, "A", {}},
        {{"--PRODUCT-SKU", "A"}, true, "", {}},
        {{"--product-sku", "A", "--", "/path/App", "arg"}, false, "A", {"\"/path/App\"", "\"arg\""}},
        {{"--product-sku", "A", "--", "\"/My App\"", "", "\"x", "y\""},
         false,
         "A",
         {"\"/My App\"", "\"\"", "\"x\"", "\"y\""}},
        {{"--product-sku", "A", "--", "--", "--product-sku", "B"},
         false,
         "A",
         {"\"--\"", "\"--product-sku\"", "\"B\""}},
    };
    for (const Case& c : cases)
    {
        const CommandLine parsed = ParseCommandLine(c.arguments);
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(parsed.usageError, c.usageError);
        if (!c.usageError)
        {
            EXPECT_EQ(parsed.sku, c.sku);
        }
        EXPECT_EQ(parsed.relaunchCommandLine, c.relaunch);
    }
}

// Only one pair of enclosing quotes is removed. An unquoted path comes back as is, and an empty
// list gives an empty string.
TEST(CommandLineTest, ProgramPathDropsEnclosingQuotes)
{
    EXPECT_EQ(RelaunchProgramPath({"\"/path/My App\"", "\"arg\""}), "/path/My App");
    EXPECT_EQ(RelaunchProgramPath({"/plain"}), "/plain");
    EXPECT_EQ(RelaunchProgramPath({"\"\""}), "");
    EXPECT_EQ(RelaunchProgramPath({}), "");
}

TEST(CommandLineTest, UsageTextIsTwoLines)
{
    std::ostringstream out;
    PrintUsage(out);
    EXPECT_EQ(out.str(), "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
                         "Example: updater --product-sku myproduct -- \"/Application/Kovalen/My "
                         "Product.app\" myarg1 myarg2\n");
}

namespace
{
// Runs body in a child process and returns its wait status.
template <typename Body>
int RunInChild(Body body)
{
    // The child must not inherit a logging engine whose writer thread it does not have, nor
    // output of ours that is still buffered.
    CLog::destroyInstance();
    // Flushing before fork keeps buffered parent output from being written twice, once by each
    // process.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // If body returns instead of replacing or ending the process, the child exits with 99 so
        // the test sees an unexpected status. _exit skips the atexit handlers the child inherited
        // from the test process.
        body();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}
} // namespace

// RELAUNCH_PROBE_OUTPUT is inherited by the child and by the program that replaces it. Going by
// the expected file, the probe writes each argument it receives on its own line. Its exit status
// of 7 shows the exec happened.
TEST(RelaunchTest, ReplacesTheProcessWithQuotedArguments)
{
    Kovalen::Test::TempDir dir;
    const auto output = dir / "argv.txt";
    ::setenv("RELAUNCH_PROBE_OUTPUT", output.c_str(), 1);
    const CommandLine parsed =
        ParseCommandLine({"--product-sku", "A", "--", RELAUNCH_PROBE_PATH, "my arg", "\"already\""});

    const int status = RunInChild([&] { FinishProcess(true, parsed.relaunchCommandLine); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the probe exits 7";
    EXPECT_EQ(Kovalen::Test::ReadFile(output), "\"" RELAUNCH_PROBE_PATH "\"\n\"my arg\"\n\"already\"\n");
}

// A program that cannot be started makes Relaunch end the child with status 1 instead of
// returning.
TEST(RelaunchTest, FailedReplacementExitsWithStatusOne)
{
    const int status = RunInChild([] { Relaunch({"\"/nonexistent/program\"", "\"x\""}); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Two cases end with status 0 and no relaunch: a relaunch request with an empty list, and a list
// with no request. stdout is redirected to a file so the log engine's start and stop messages
// written there can be compared.
TEST(RelaunchTest, NoRelaunchWithoutArgumentsOrRequestClosesTheLogEngine)
{
    struct Case
    {
        bool shouldRelaunch;
        std::vector<std::string> relaunchCommandLine;
    };
    // The log lines name this library's path, so the expected text is built from it.
    const std::string path = Kovalen::GetDyLibFullPath();
    for (const Case& c : {Case{true, {}}, Case{false, {"\"/bin/false\""}}})
    {
        Kovalen::Test::TempDir dir;
        const std::string output = (dir / "stdout").string();
        const int status = RunInChild(
            [&]
            {
                const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, STDOUT_FILENO);
                ::_exit(FinishProcess(c.shouldRelaunch, c.relaunchCommandLine));
            });
        EXPECT_EQ(status, 0) << c.shouldRelaunch;
        // The engine was made for the end and shut down: its writer drained and said so.
        EXPECT_EQ(Kovalen::Test::ReadFile(output), "#### Log engine initialization.\nLOG - START THREAD " +
                                                       path + "\nLOG - STOP THREAD asked " + path +
                                                       "\nLOG FLUSH DONE " + path +
                                                       "\n#### Log engine destruction.\n")
            << c.shouldRelaunch;
    }
}
