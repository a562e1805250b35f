/*
 * Checks how an Installer job hands a package to the privileged helper and turns the helper's
 * answer into a job status. Each test builds an InstallSandbox, sometimes a SquashFS disk image
 * inside it, and a HelperTestServer on the sandbox's IPC directory. The server records every frame
 * it receives and replies according to its mode, and the tests compare those frames with the
 * expected "run /usr/sbin/installer" command. Some tests change static settings (the authorization
 * overrides, the reply limit, the open tool), and each TearDown resets them so the next test does
 * not inherit them. The second fixture covers opening a file for the user through a recording
 * script, with no root and no helper.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>

#include "HelperAuthorization.h"
#include "HelperTestServer.h"
#include "InstallSandbox.h"
#include "InstallThread.h"
#include "Installer.h"
#include "LogCapture.h"
#include "PlatformTools.h"
#include "Privileges.h"
#include "SquashFsImage.h"
#include "UpdateManager.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::HelperTestServer;
using Kovalen::Test::InstallSandbox;
using Kovalen::Test::LogCapture;
using Kovalen::Test::SquashFsImage;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;
using std::chrono::milliseconds;

namespace
{

// Skip reason passed to UPDATER_SKIP_UNLESS_ROOT by every test that needs a HelperTestServer.
constexpr const char* kNeedsRoot = "the helper's privileged connection accepts only a server running as root";

// Every expected helper frame is this prefix followed by the package path, which is quoted only
// when it needs to be (see PackagePathIsQuotedOnlyWhenItNeedsTo).
const std::string kInstallCommand = "run /usr/sbin/installer -verboseR -target / -pkg ";

// boost::filesystem's stream operator writes the path in double quotes, so the expected text
// matches how the install log quotes paths.
std::string Quoted(const fs::path& path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

// The helper's service must run as root, so the tests that talk to a test server in its place
// skip for a normal user (kNeedsRoot); images need the SquashFS tools and FUSE.
class InstallerRunTest : public ::testing::Test
{
protected:
    // GTEST_SKIP in SetUp skips the test body, so no test in this fixture runs without the
    // SquashFS tools and FUSE, even one that makes no image.
    void SetUp() override
    {
        const std::string missing = SquashFsImage::MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // Tests that change these static settings rely on this reset so that their setting does not
    // carry over into the next test.
    void TearDown() override
    {
        HelperAuthorization::SetOverrides({}, {});
        Installer::SetHelperReplyLimit(std::chrono::milliseconds(0));
    }

    // A job as the update manager hands it over.
    static Installer Job(const fs::path& file)
    {
        // The constructor may replace the status it is given (InstallerTest shows statuses turning
        // into Unknown without versions), so SetStatus puts InstallInProgress back.
        Installer job("http://127.0.0.1/installer", file, UpdateStatus::InstallInProgress);
        job.SetStatus(UpdateStatus::InstallInProgress);
        // Silent mode sends the package to the helper instead of opening it for the user; the log
        // then reads "Open silent installer".
        job.SetSilent(true);
        return job;
    }
};

} // namespace

// A single OpenInstaller call with silent set sends exactly one frame, of kind 1 from source
// "updater". The path has no special characters, so it appears unquoted.
TEST_F(InstallerRunTest, HelperGetsTheInstallCommandAndOkMeansSuccess)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    EXPECT_TRUE(Installer::OpenInstaller("/Volumes/updatemanager/Product.pkg", true));
    const auto frames = helper.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, 1);
    EXPECT_EQ(frames[0].source, "updater");
    EXPECT_EQ(frames[0].message,
              "run /usr/sbin/installer -verboseR -target / -pkg /Volumes/updatemanager/Product.pkg");
}

TEST_F(InstallerRunTest, PackagePathIsQuotedOnlyWhenItNeedsTo)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    // A path made only of letters, digits and the characters in the first case goes through as is.
    // Anything else is put in single quotes, and each embedded ' becomes '\''. For example,
    // /a/it's.pkg becomes '/a/it'\''s.pkg'. An empty path becomes ''.
    const std::pair<std::string, std::string> cases[] = {
        {"/a/Product-1.2_x+y@z,w=v:u%.pkg", "/a/Product-1.2_x+y@z,w=v:u%.pkg"},
        {"/a b/Product.pkg", "'/a b/Product.pkg'"},
        {"/a/it's.pkg", "'/a/it'\\''s.pkg'"},
        {"/a/$(touch x)`id`;|&<>*?\"\\.pkg", "'/a/$(touch x)`id`;|&<>*?\"\\.pkg'"},
        {"/a/new\nline.pkg", "'/a/new\nline.pkg'"},
        {"", "''"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_TRUE(Installer::OpenInstaller(path, true)) << path;
    const auto frames = helper.Frames();
    // One frame per call, in call order, so frame i belongs to case i.
    ASSERT_EQ(frames.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(frames[i].message, kInstallCommand + cases[i].second);
}

TEST_F(InstallerRunTest, HelperAnswersDecideTheResult)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    struct Case
    {
        HelperTestServer::Mode mode;
        std::string replyText;
        bool result;
        std::size_t attempts;
    };
    // Only the exact reply "ok" counts as success, so "ok\n" and an empty reply fail. A connection
    // the server closes is tried again, giving five frames in all.
    const Case cases[] = {
        {HelperTestServer::Mode::Reply, "ok", true, 1},
        {HelperTestServer::Mode::Reply, "failed", false, 1},
        {HelperTestServer::Mode::Reply, "ok\n", false, 1},
        {HelperTestServer::Mode::Reply, "", false, 1},
        {HelperTestServer::Mode::CloseConnection, "", false, 5},
    };
    for (const Case& c : cases)
    {
        InstallSandbox sandbox;
        HelperTestServer helper(sandbox.IpcDir(), c.mode);
        helper.SetReplyText(c.replyText);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Installer::ExecuteWithPriviledges("/usr/sbin/installer -pkg /x.pkg"), c.result)
            << c.replyText;
        // The elapsed time must be at least 100 ms per attempt. For the closed connection that is
        // 5 × 100 = 500 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100) * c.attempts);
        EXPECT_EQ(helper.Frames().size(), c.attempts) << c.replyText;
    }
}

TEST_F(InstallerRunTest, NothingIsSentWithoutAuthorizationOrInstalledHelper)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    // With no server listening on the IPC directory, the call fails before anything is sent.
    EXPECT_FALSE(Installer::ExecuteWithPriviledges("/usr/sbin/installer -pkg /x.pkg")); // no service socket

    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    // Either override returning false on its own stops the request before any connection is made,
    // which ConnectionCount confirms below.
    HelperAuthorization::SetOverrides([] { return false; }, {});
    EXPECT_FALSE(Installer::OpenInstaller("/x.pkg", true));
    HelperAuthorization::SetOverrides({}, [] { return false; });
    EXPECT_FALSE(Installer::OpenInstaller("/x.pkg", true));
    EXPECT_EQ(helper.ConnectionCount(), 0u);

    // Clearing the overrides shows that the same server accepts the request, so the failures above
    // came from the overrides alone.
    HelperAuthorization::SetOverrides({}, {});
    EXPECT_TRUE(Installer::OpenInstaller("/x.pkg", true));
}

// Opening for the user returns true even for a missing file. The $(touch injected) in the name
// must not be run by a shell, so no "injected" file may appear.
TEST_F(InstallerRunTest, OpeningForTheUserAlwaysSucceeds)
{
    InstallSandbox sandbox;
    LogCapture capture({{"install", ELogLevel::Info}});
    EXPECT_TRUE(Installer::OpenInstaller((sandbox.Root() / "missing $(touch injected).pkg").string(), false));
    EXPECT_FALSE(fs::exists(sandbox.Root() / "injected"));
    EXPECT_TRUE(
        capture.Contains("Open installer " + (sandbox.Root() / "missing $(touch injected).pkg").string()));
}

// The image holds a text file and a package. Only the package inside the mount at MountBase is
// sent. The mount point is gone after the run, and progress ends at -1.
TEST_F(InstallerRunTest, DiskImageJobIsMountedInstalledAndUnmounted)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Read Me.txt", "Product.pkg"});
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    Installer job = Job(image);

    LogCapture capture({{"install", ELogLevel::Info}});
    job.Run();
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallComplete);
    EXPECT_EQ(job.GetProgress(), -1.0);
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));

    const auto frames = helper.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].message, kInstallCommand + (sandbox.MountBase() / "Product.pkg").string());
    EXPECT_EQ(capture.Messages("install"),
              (std::vector<std::string>{"Run " + image.string(), "Mounting installer.",
                                        "Open silent installer " +
                                            (sandbox.MountBase() / "Product.pkg").string()}));
}

// A reply other than "ok" makes the job status Error, yet the image is still unmounted, and one
// error line names the image.
TEST_F(InstallerRunTest, RefusedInstallIsAnErrorAndStillUnmounts)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Product.pkg"});
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    helper.SetReplyText("installer: failed");
    Installer job = Job(image);

    LogCapture capture({{"install", ELogLevel::Error}});
    job.Run();
    EXPECT_EQ(job.GetStatus(), UpdateStatus::Error);
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));
    EXPECT_EQ(capture.Messages("install"),
              std::vector<std::string>{"Error during install of " + image.string()});
}

TEST_F(InstallerRunTest, JobOutcomesWithoutAHappyPath)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    // An image with no package file gives Error and sends nothing; a folder named Extras.pkg does
    // not count as a package.
    const fs::path empty = sandbox.MakeImage("Empty.dmg", {"Read Me.txt", "Extras.pkg/"});
    const fs::path corrupt = sandbox.Root() / "Corrupt.dmg";
    // 4096 bytes that are no image: mounting fails, and the file itself is sent to the installer
    // as is.
    WriteFile(corrupt, std::string(4096, 'z'));
    const fs::path package = sandbox.Root() / "Product.pkg";
    WriteFile(package, "package");
    // A file whose name ends in capital .DMG is also expected to reach the helper under its own
    // path.
    const fs::path capitals = sandbox.Root() / "Product.DMG";
    WriteFile(capitals, "not mounted");

    struct Case
    {
        fs::path file;
        UpdateStatus expected;
        std::string sentPath; // empty: nothing sent to the helper
    };
    const Case cases[] = {
        {empty, UpdateStatus::Error, ""},
        // The image that cannot be mounted goes to the installer as it is.
        {corrupt, UpdateStatus::InstallComplete, corrupt.string()},
        {package, UpdateStatus::InstallComplete, package.string()},
        {capitals, UpdateStatus::InstallComplete, capitals.string()},
        {sandbox.Root() / "missing.dmg", UpdateStatus::UpdateNeeded, ""},
    };
    for (const Case& c : cases)
    {
        // One server serves every case, so each case counts only the frames added since it
        // started.
        const std::size_t before = helper.Frames().size();
        Installer job = Job(c.file);
        job.Run();
        EXPECT_EQ(job.GetStatus(), c.expected) << c.file;
        EXPECT_FALSE(fs::exists(sandbox.MountBase())) << c.file;
        const auto frames = helper.Frames();
        if (c.sentPath.empty())
        {
            EXPECT_EQ(frames.size(), before) << c.file;
        }
        else
        {
            ASSERT_EQ(frames.size(), before + 1) << c.file;
            EXPECT_EQ(frames.back().message, kInstallCommand + c.sentPath);
        }
    }
}

TEST_F(InstallerRunTest, RunLogsWhatWentWrong)
{
    InstallSandbox sandbox;
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    const fs::path corrupt = sandbox.Root() / "Corrupt.dmg";
    WriteFile(corrupt, std::string(4096, 'z'));
    // Because MountBase already exists, the run mounts at updatemanager-1 in the runtime directory
    // instead, and that path is what the log must name.
    fs::create_directory(sandbox.MountBase()); // left behind by an earlier run
    const fs::path mountPoint = sandbox.RuntimeDir() / "updatemanager-1";

    LogCapture capture({{"install", ELogLevel::Info}});
    Installer missing = Job(sandbox.Root() / "missing.dmg");
    missing.Run();
    Installer job = Job(corrupt);
    job.Run();
    const std::vector<std::string> messages = capture.Messages("install");
    // Message 0 is the "Run <path>" line, so the missing-file report is the second message.
    EXPECT_EQ(messages.at(1), Quoted(sandbox.Root() / "missing.dmg") + " does not exist");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        Quoted(mountPoint) +
                            " has not been mounted. Opening the dmg so that the user can install anyway."),
              messages.end());
    // The failed mount still leaves no mount point folder behind.
    EXPECT_FALSE(fs::exists(mountPoint));
}

TEST_F(InstallerRunTest, PathsWithSpacesQuotesAndCommandsReachTheHelperIntact)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox("run 'q' $(touch injected)");
    const fs::path image = sandbox.MakeImage("My Product $(touch injected).dmg", {"My \"Product\".pkg"});
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    Installer job = Job(image);
    job.Run();
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallComplete);
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));

    // The expected text wraps the package path in single quotes and turns each ' into '\'', the
    // same rule as in PackagePathIsQuotedOnlyWhenItNeedsTo.
    const std::string package = (sandbox.MountBase() / "My \"Product\".pkg").string();
    std::string quoted = "'";
    for (const char c : package)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    ASSERT_EQ(helper.Frames().size(), 1u);
    EXPECT_EQ(helper.Frames()[0].message, kInstallCommand + quoted);
    // No "injected" file may appear in any of these folders; such a file would mean a shell ran
    // the $(...) in one of the names.
    for (const fs::path& folder : {fs::current_path(), sandbox.Root(), sandbox.RuntimeDir()})
        EXPECT_FALSE(fs::exists(folder / "injected")) << folder;
}

TEST_F(InstallerRunTest, JobRunsOnTheInstallThreadAndComesBack)
{
    UPDATER_SKIP_UNLESS_ROOT(kNeedsRoot);
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Product.pkg"});
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    Installer job = Job(image);

    // StartInstall hands the job to the InstallThread singleton. The test polls for up to 10 s
    // until that thread reports the job back as an output command.
    job.StartInstall();
    InstallThread& thread = *InstallThread::getInstance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thread.HasOutputCommand() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(thread.PopOutputCommand(), &job);
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallComplete);
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));
    // Ending the install and destroying the singleton keep this thread from outliving the test.
    job.ExitInstall();
    InstallThread::destroyInstance();
}

// Quitting destroys the update manager while the helper has not answered: the request ends at
// once as a failed connection, is not sent again, and the run unmounts its image.
TEST_F(InstallerRunTest, QuittingEndsAnUnansweredInstallAtOnceAndUnmounts)
{
    UPDATER_SKIP_UNLESS_ROOT("the helper's privileged connection accepts only a server running as root");
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Product.pkg"});
    // The server never answers, and it is held in a unique_ptr so it can be destroyed to break the
    // connection if quitting hangs.
    auto helper = std::make_unique<HelperTestServer>(sandbox.IpcDir(), HelperTestServer::Mode::NoReply);
    Installer job = Job(image);
    // Destroying this manager below is what the test treats as quitting.
    auto manager = std::make_unique<UpdateManager>("", "127.0.0.1:9");

    LogCapture capture({{"install", ELogLevel::Error}});
    job.StartInstall();
    // Waiting for the frame and the mount ensures the quit happens while the install is really
    // waiting on the helper.
    ASSERT_TRUE(helper->WaitForFrames(1, std::chrono::seconds(20)));
    ASSERT_TRUE(SquashFsImage::IsMountPoint(sandbox.MountBase()));

    const auto start = std::chrono::steady_clock::now();
    // The reset runs on another thread so that a hang is seen as a timeout instead of blocking the
    // suite. If it misses 2 s, destroying the server lets quit.get() return.
    std::future<void> quit = std::async(std::launch::async, [&] { manager.reset(); });
    const bool quitInTime = quit.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    EXPECT_TRUE(quitInTime) << "the manager still waits for the helper";
    // Frames are read before the server may be destroyed; exactly one frame means the request was
    // not sent again.
    const std::size_t frames = helper->Frames().size();
    if (!quitInTime)
        helper.reset(); // the broken connection frees the install thread
    quit.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(job.GetStatus(), UpdateStatus::Error);
    EXPECT_FALSE(fs::exists(sandbox.MountBase()));
    EXPECT_TRUE(capture.Contains("Error during install of " + image.string()));
}

// An honest installation may take long, but not for ever: with no answer after the limit the
// installation fails, and the request is not sent again.
TEST_F(InstallerRunTest, UnansweredRequestFailsAfterTheReplyLimit)
{
    UPDATER_SKIP_UNLESS_ROOT("the helper's privileged connection accepts only a server running as root");
    // The real limit allows long installs; the test shortens it to 300 ms, and TearDown resets it.
    EXPECT_GE(Installer::kHelperReplyLimit, std::chrono::minutes(10));
    InstallSandbox sandbox;
    auto helper = std::make_unique<HelperTestServer>(sandbox.IpcDir(), HelperTestServer::Mode::NoReply);
    Installer::SetHelperReplyLimit(milliseconds(300));

    const auto start = std::chrono::steady_clock::now();
    std::future<bool> result = std::async(
        std::launch::async, [] { return Installer::ExecuteWithPriviledges("/usr/sbin/installer"); });
    const bool returned = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "still waiting for the helper after 5 s";
    const std::size_t frames = helper->Frames().size();
    if (!returned)
        helper.reset();
    EXPECT_FALSE(result.get());
    // The call must not give up before the 300 ms limit has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(frames, 1u);
}

namespace
{

// Opening for the user and the run's own failures need neither root nor a helper.
class OpenForUserTest : public ::testing::Test
{
protected:
    // The open tool is static, so it is reset after each test.
    void TearDown() override { PlatformTools::SetOpenTool({}); }

    // An opening tool that records its arguments, one per line, each in brackets.
    fs::path RecordingOpener() const
    {
        const fs::path tool = mDir / "opener";
        // The script writes each argument it gets on its own line, in brackets, into "arguments"
        // beside itself. How many lines appear shows how many arguments arrived.
        WriteFile(tool, "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n");
        // owner_all includes the execute bit, without which the script could not be run as the
        // opener.
        fs::permissions(tool, fs::owner_all);
        return tool;
    }

    TempDir mDir;
};

} // namespace

TEST_F(OpenForUserTest, OpenerGetsThePathAsOneArgument)
{
    PlatformTools::SetOpenTool(RecordingOpener().string());
    // Special characters reach the opener as one argument, unchanged. An absolute path passes as
    // is even when a later part starts with "-", while a relative path starting with "-" gets "./"
    // in front.
    const std::pair<std::string, std::string> cases[] = {
        {"/a b/My \"Product\" $(x) 'y'.dmg", "[/a b/My \"Product\" $(x) 'y'.dmg]\n"},
        {"/tmp/-starts-later.pkg", "[/tmp/-starts-later.pkg]\n"},
        // A relative path that begins with "-" would read as an option.
        {"-x.pkg", "[./-x.pkg]\n"},
        {"--help", "[./--help]\n"},
    };
    for (const auto& [path, expected] : cases)
    {
        // Removing the old record means a case whose opener never ran cannot pass on the previous
        // case's output.
        fs::remove(mDir / "arguments");
        EXPECT_TRUE(Installer::OpenInstaller(path, false)) << path;
        EXPECT_EQ(Kovalen::Test::ReadFile(mDir / "arguments"), expected) << path;
    }
}

// A desktop's opener returns as soon as it started the handler, which reads the package later
// (after asking for a password): the image stays mounted, and a new run mounts beside it.
TEST_F(OpenForUserTest, ImageOpenedForTheUserStaysMountedForTheHandler)
{
    // OpenForUserTest has no SetUp check, so this test skips by itself when images cannot be made.
    const std::string missing = SquashFsImage::MissingPrerequisite();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    InstallSandbox sandbox;
    PlatformTools::SetOpenTool(RecordingOpener().string());
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Product.pkg"});
    // No SetSilent here, so the package is opened for the user through the recording opener, with
    // no helper.
    Installer job("http://127.0.0.1/installer", image, UpdateStatus::InstallInProgress);
    job.SetStatus(UpdateStatus::InstallInProgress);

    LogCapture capture({{"install", ELogLevel::Info}});
    job.Run();
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallComplete);
    const fs::path package = sandbox.MountBase() / "Product.pkg";
    EXPECT_EQ(Kovalen::Test::ReadFile(mDir / "arguments"), "[" + package.string() + "]\n");
    // The download is deleted once the install counts as done; the handler can still read.
    fs::remove(image);
    // The package stays readable from the mount after the image file is deleted, since the mount
    // is kept.
    EXPECT_EQ(Kovalen::Test::ReadFile(package), "content of Product.pkg");
    EXPECT_TRUE(
        capture.Contains(Quoted(sandbox.MountBase()) + " stays mounted for the installer opened by hand"));

    const fs::path second = sandbox.MakeImage("Second.dmg", {"Product.pkg"});
    Installer next("http://127.0.0.1/installer", second, UpdateStatus::InstallInProgress);
    next.SetStatus(UpdateStatus::InstallInProgress);
    next.Run();
    EXPECT_EQ(next.GetStatus(), UpdateStatus::InstallComplete);
    // The first mount still occupies MountBase, so the second image is mounted at MountBase with
    // "-1" appended.
    EXPECT_EQ(Kovalen::Test::ReadFile(mDir / "arguments"),
              "[" + (sandbox.MountBase().string() + "-1/Product.pkg") + "]\n");
}

TEST_F(OpenForUserTest, FilesystemErrorOfTheRunKeepsTheStatus)
{
    // A path through a symbolic link that points at itself cannot be looked at (ELOOP).
    fs::create_symlink(mDir / "loop", mDir / "loop");
    // Run cannot inspect this path. The status must stay InstallInProgress, and the second log
    // line must start with "Failed to run installer: ".
    Installer job("http://127.0.0.1/installer", mDir / "loop" / "Product.dmg",
                  UpdateStatus::InstallInProgress);
    job.SetStatus(UpdateStatus::InstallInProgress);

    LogCapture capture({{"install", ELogLevel::Info}});
    job.Run();
    EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallInProgress);
    const std::vector<std::string> messages = capture.Messages("install");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind("Failed to run installer: ", 0), 0u) << messages[1];
}
