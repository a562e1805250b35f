// The updater executable as a user starts it: a child process against the local servers.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "HelperTestServer.h"
#include "HttpTestServer.h"
#include "InstallSandbox.h"
#include "Privileges.h"
#include "SquashFsImage.h"
#include "TempDir.h"
#include "UiTestSupport.h"

// The parent's environment, copied entry by entry into the child's environment.
extern char** environ;

namespace fs = boost::filesystem;
using Kovalen::Test::HelperTestServer;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::ReadFile;

namespace
{
// Must match the updater's printed usage byte for byte.
const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Kovalen/My Product.app\" myarg1 myarg2\n";

struct Outcome
{
    // status is the exit code only when the process exited normally, otherwise -1; signal is set
    // only when a signal ended it.
    bool exited = false;
    int status = -1;
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

class UpdaterExecutableTest : public ::testing::Test
{
protected:
    UpdaterExecutableTest() { fs::create_directories(mHome.Path() / "Downloads"); }

    enum class Stdout
    {
        File,
        // The read end is closed before the child starts.
        ClosedPipe // a reader that went away: every write fails with EPIPE
    };

    /** Runs the updater with arguments and the environment changes (a nullopt value unsets). */
    Outcome Run(const std::vector<std::string>& arguments,
                const std::map<std::string, std::optional<std::string>>& changes = {},
                Stdout stdoutKind = Stdout::File, std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        // Entries are split at the first '=', so values may contain '='; entries without '=' are
        // dropped.
        std::map<std::string, std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (equals != std::string::npos)
                environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        // These three always replace the inherited values, but changes are applied afterwards, so
        // a test can still override or unset them.
        environment["HOME"] = mHome.Path().string();
        environment["UPDATER_RESOURCES_HOST"] = "127.0.0.1:" + std::to_string(server.Port());
        environment["RELAUNCH_PROBE_OUTPUT"] = ProbeOutput().string();
        for (const auto& [name, value] : changes)
        {
            if (value)
                environment[name] = *value;
            else
                environment.erase(name);
        }
        // Built from the map, so there is one entry per name.
        std::vector<std::string> environmentTexts;
        for (const auto& [name, value] : environment)
            environmentTexts.push_back(name + "=" + value);

        std::vector<std::string> argumentTexts{UPDATER_EXECUTABLE_PATH};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // data() on the non-const strings gives the writable pointers execve needs; argumentTexts
        // and environmentTexts must not change size after this, or the pointers would dangle.
        for (std::string& text : argumentTexts)
            argv.push_back(text.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& text : environmentTexts)
            envp.push_back(text.data());
        envp.push_back(nullptr);

        const std::string outPath = (mOutput.Path() / "stdout").string();
        const std::string errPath = (mOutput.Path() / "stderr").string();
        int outFd = -1;
        int pipeFds[2] = {-1, -1};
        if (stdoutKind == Stdout::File)
        {
            // O_CLOEXEC keeps these descriptors out of the exec'd updater except through the dup2
            // copies, which do not carry the flag.
            outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        else
        {
            // EXPECT_EQ is used because gtest's ASSERT macros cannot appear in a function that
            // returns a value. Closing the read end at once makes every write by the child fail
            // with EPIPE.
            EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
            ::close(pipeFds[0]);
            outFd = pipeFds[1];
        }
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::dup2(outFd, 1);
            ::dup2(errFd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outFd);
        ::close(errFd);

        // The parent has closed its copies of both descriptors, so only the child holds the output
        // files and the pipe's write end.
        Outcome outcome;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls with WNOHANG every 20 ms so a hung updater can be killed at the deadline; the
        // killed child is still reaped, so status holds its wait status.
        while (::waitpid(pid, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                outcome.timedOut = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        outcome.exited = WIFEXITED(status);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // With a closed pipe nothing is captured, so out stays empty.
        if (stdoutKind == Stdout::File)
            outcome.out = ReadFile(outPath);
        outcome.err = ReadFile(errPath);
        return outcome;
    }

    fs::path ProbeOutput() const { return mOutput.Path() / "probe.txt"; }

    // Serves the installer and a product document whose size and MD5 match those bytes, under the
    // SKU's latest-resource path.
    void Publish(const std::string& sku, const std::string& installer)
    {
        Kovalen::Test::ProductDocument document;
        document.sku = sku;
        document.permalink = server.Url("/files/Product.dmg");
        document.size = std::to_string(installer.size());
        document.checksum = Kovalen::Test::Md5(installer);
        server.Serve("/files/Product.dmg", installer);
        server.Serve("/api/resources/soft/" + sku + "/mac/latest", document.Json());
    }

    // Members are built in declaration order and destroyed in reverse, so the sandbox exists
    // before the other members and outlives them.
    Kovalen::Test::InstallSandbox sandbox; // the child inherits its runtime and socket folders
    Kovalen::Test::TempDir mHome;
    Kovalen::Test::TempDir mOutput;
    HttpTestServer server;
};
} // namespace

// With DISPLAY unset, each of these command lines still gives the usage, status 1 and nothing on
// stderr, and no request reaches the server; "-v x" also counts as a usage error because no SKU is
// given.
TEST_F(UpdaterExecutableTest, BadCommandLinePrintsTheUsageWithoutNeedingADisplay)
{
    const std::vector<std::vector<std::string>> commandLines = {
        {}, {"--product-sku"}, {"--product-sku", ""}, {"--", "--product-sku", "A"}, {"-v", "x"}};
    for (const auto& arguments : commandLines)
    {
        const Outcome outcome = Run(arguments, {{"DISPLAY", std::nullopt}});
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, kUsage);
        EXPECT_EQ(outcome.err, "");
    }
    EXPECT_TRUE(server.Requests().empty());
}

// Each of the three DISPLAY values must end within 30 seconds with status 1 and exactly one stderr
// line that mentions the display, before any request reaches the server.
TEST_F(UpdaterExecutableTest, WithoutADisplayItSaysSoAndEndsWithStatusOne)
{
    const std::vector<std::optional<std::string>> displays = {std::nullopt, "", ":4093"};
    for (const auto& display : displays)
    {
        const Outcome outcome =
            Run({"--product-sku", "SKU1"}, {{"DISPLAY", display}}, Stdout::File, std::chrono::seconds(30));
        SCOPED_TRACE(display.value_or("(unset)"));
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_NE(outcome.err.find("display"), std::string::npos) << outcome.err;
    }
    EXPECT_TRUE(server.Requests().empty()) << "nothing was started";
}

// The first run needs no display: the usage text goes to the closed pipe, yet the updater must not
// be ended by a signal and must still exit with 1.
TEST_F(UpdaterExecutableTest, ClosedStandardOutputDoesNotKillIt)
{
    Outcome outcome = Run({}, {}, Stdout::ClosedPipe);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 1);

    UPDATER_SKIP_WITHOUT_DISPLAY();
    // A failed download, logging every step to the closed output.
    outcome = Run({"--product-sku", "GONE"}, {{"UPDATER_LOG", "*=debug"}}, Stdout::ClosedPipe);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_TRUE(outcome.exited);
    // GONE is never published, so this run, logging at debug level to the closed output, ends with
    // status 1.
    EXPECT_EQ(outcome.status, 1) << "unknown product";

    // A published product whose installer then answers 404 ends with status 0, as in the
    // failed-download test.
    Publish("SKU1", Kovalen::Test::InstallerBytes(1000));
    server.Remove("/files/Product.dmg");
    outcome = Run({"--product-sku", "SKU1", "--", RELAUNCH_PROBE_PATH}, {{"UPDATER_LOG", "*=debug"}},
                  Stdout::ClosedPipe);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
}

// A failed download still quits with status 0, but the relaunch probe must not run, so its output
// file stays absent.
TEST_F(UpdaterExecutableTest, FailedDownloadQuitsWithStatusZeroAndNoRelaunch)
{
    UPDATER_SKIP_WITHOUT_DISPLAY();
    Publish("SKU1", Kovalen::Test::InstallerBytes(1000));
    server.Remove("/files/Product.dmg"); // 404

    const Outcome outcome = Run({"--product-sku", "SKU1", "--", RELAUNCH_PROBE_PATH, "arg"});
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_FALSE(fs::exists(ProbeOutput()));
}

TEST_F(UpdaterExecutableTest, CompleteUpdateReplacesTheProcessWithTheProduct)
{
    UPDATER_SKIP_WITHOUT_DISPLAY();
    // Root is required, and the squashfs tools, because the install goes through the privileged
    // helper using a built disk image.
    UPDATER_SKIP_UNLESS_ROOT("the installation goes through the privileged helper");
    const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    Publish("SKU1", ReadFile(sandbox.MakeImage("Product.dmg", {"Product.pkg"})));

    const Outcome outcome =
        Run({"--product-sku", "SKU1", "--", RELAUNCH_PROBE_PATH, "first arg", "\"quoted\"", ""});
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.exited);
    // Status 7 is the probe's own exit status, so the updater process was replaced; the empty last
    // argument still arrives as "\"\"".
    EXPECT_EQ(outcome.status, 7) << "the probe's status: it replaced the updater\n"
                                 << outcome.out << outcome.err;
    EXPECT_EQ(ReadFile(ProbeOutput()), "\"" RELAUNCH_PROBE_PATH "\"\n\"first arg\"\n\"quoted\"\n\"\"\n");
    EXPECT_EQ(helper.Frames().size(), 1u);
    // After the update the downloaded installer is no longer in the user's Downloads folder.
    EXPECT_FALSE(fs::exists(mHome.Path() / "Downloads" / "Product.dmg"));
}
