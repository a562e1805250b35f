/*
 * Tests ChildProcess::RunAndWait, which runs an argument vector directly, without a shell, and
 * returns a wait status encoded as a shell call reports it: exit code × 256, or the signal number
 * when the child is killed. Arguments reach the program byte for byte, and descriptors other than
 * 0–2 are not inherited. Optional Streams redirect input, output and error to files. A start that
 * fails, from a missing program, an empty vector or a stream file that cannot be opened, reports
 * 127 × 256.
 */
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "TempDir.h"

using namespace Kovalen::UpdateManager;

TEST(ChildProcessTest, StatusIsReportedTheWayAShellCallReportsIt)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
    };
    // Worked values: exit 3 gives 3 × 256 = 768, /bin/false's exit 1 gives 256, and kill -9 leaves
    // the signal number 9 in the low byte with no exit code.
    const Case cases[] = {
        {{"/bin/true"}, 0},
        {{"/bin/false"}, 256},
        {{"/bin/sh", "-c", "exit 3"}, 3 * 256},
        {{"/bin/sh", "-c", "kill -9 $$"}, 9},
        {{"/nonexistent/tool"}, 127 * 256},
        {{}, 127 * 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChildProcess::RunAndWait(c.arguments), c.status) << ChildProcess::CommandText(c.arguments);
}

TEST(ChildProcessTest, ArgumentsArriveUntouched)
{
    const std::string odd = "a b 'c' \"d\" $(touch x) `id` ; | & * \\ \n end";
    // The script compares its first argument with the expected text; no shell sees the argument.
    EXPECT_EQ(ChildProcess::RunAndWait({"/bin/sh", "-c", "test \"$1\" = \"$2\"", "sh", odd, odd}), 0);
    // A differing second argument makes test exit 1, reported as 256.
    EXPECT_EQ(ChildProcess::RunAndWait({"/bin/sh", "-c", "test \"$1\" = \"$2\"", "sh", odd, "other"}), 256);
    // The log form shows where each argument begins and ends.
    EXPECT_EQ(ChildProcess::CommandText({"/usr/bin/tool", "a b", "c", "say \"&\"", ""}),
              "\"/usr/bin/tool\" \"a b\" \"c\" \"say &\"&&&\"\" \"\"");
}

TEST(ChildProcessTest, ChildInheritsNoDescriptorButTheStandardOnes)
{
    // A tool that stays behind (a mounter's daemon) would otherwise hold our sockets open.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(pipeFds[1]);
    // The probe asks whether the pipe's write end exists in the child; status 256 (test failing)
    // means it was closed before the program ran, while descriptor 1 is still present.
    EXPECT_EQ(ChildProcess::RunAndWait({"/bin/sh", "-c", probe}), 256);
    EXPECT_EQ(ChildProcess::RunAndWait({"/bin/sh", "-c", "test -e /proc/self/fd/1"}), 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(ChildProcessTest, StreamsCanBeConnectedToFiles)
{
    Kovalen::Test::TempDir dir;
    Kovalen::Test::WriteFile(dir / "in", "from the file\n");
    Kovalen::Test::WriteFile(dir / "out", "older and longer content to be truncated\n");
    ChildProcess::Streams streams;
    streams.input = (dir / "in").string();
    streams.output = (dir / "out").string();
    streams.error = (dir / "err").string();
    EXPECT_EQ(
        ChildProcess::RunAndWait({"/bin/sh", "-c", "read line; echo \"got $line\"; echo oops >&2"}, streams),
        0);
    EXPECT_EQ(Kovalen::Test::ReadFile(dir / "out"), "got from the file\n");
    EXPECT_EQ(Kovalen::Test::ReadFile(dir / "err"), "oops\n");
    struct stat info
    {
    };
    ASSERT_EQ(::stat((dir / "err").c_str(), &info), 0);
    // The error file is created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Only the named streams change; a stream file that cannot be opened starts nothing.
    streams = {};
    streams.input = (dir / "missing").string();
    EXPECT_EQ(
        ChildProcess::RunAndWait({"/bin/sh", "-c", "touch \"$1\"", "sh", (dir / "ran").string()}, streams),
        127 * 256);
    EXPECT_FALSE(boost::filesystem::exists(dir / "ran"));
}
