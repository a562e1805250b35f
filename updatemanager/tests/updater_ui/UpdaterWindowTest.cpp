/*
 * Drives UpdaterWindow end to end against a local HTTP server that publishes the product document
 * and the installer. HOME points at a temporary directory, so downloads land in its Downloads
 * folder. Tests either run the JUCE message loop until the window asks to quit or launches the
 * installer, or keep the loop still and push statuses into the update manager with ForceStatus
 * before calling notify or timerCallback by hand. Tests that really install need root, disk images
 * and a HelperTestServer listening in the sandbox's IPC directory.
 */
#include "UpdaterWindow.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <algorithm>

#include "HelperTestServer.h"
#include "HttpTestServer.h"
#include "InstallSandbox.h"
#include "Privileges.h"
#include "ScopedEnvironmentVariable.h"
#include "SquashFsImage.h"
#include "StdoutCapture.h"
#include "TempDir.h"
#include "UiTestSupport.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::HelperTestServer;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::InstallerBytes;
using Kovalen::Test::ProductDocument;
using Kovalen::Test::ReadFile;
using Kovalen::Updater::UpdaterPanel;
using Kovalen::Updater::UpdaterWindow;

namespace
{
class UpdaterWindowTest : public Kovalen::Test::JuceTest
{
protected:
    // The initializers read mHomeDir and server, so those members must stay declared before mHome
    // and mResourcesHost.
    UpdaterWindowTest()
        : mHome("HOME", mHomeDir.Path().string())
        , mResourcesHost("UPDATER_RESOURCES_HOST", "127.0.0.1:" + std::to_string(server.Port()))
    {
        // The folder is made up front because tests later check for files inside it.
        fs::create_directories(Downloads());
    }

    void SetUp() override { UPDATER_SKIP_WITHOUT_DISPLAY(); }

    fs::path Downloads() const { return mHomeDir.Path() / "Downloads"; }

    static std::string DocumentPath(const std::string& sku)
    {
        return "/api/resources/soft/" + sku + "/mac/latest";
    }

    // Serves the document for sku, carrying the installer's size and MD5, and serves the installer
    // itself at one fixed path shared by every SKU. A later Serve on that path, as in ServeCut,
    // replaces the installer but keeps the size and checksum computed here.
    ProductDocument Publish(const std::string& sku, const std::string& installer)
    {
        ProductDocument document;
        document.sku = sku;
        document.permalink = server.Url("/files/Product.dmg");
        document.size = std::to_string(installer.size());
        document.checksum = Kovalen::Test::Md5(installer);
        server.Serve("/files/Product.dmg", installer);
        server.Serve(DocumentPath(sku), document.Json());
        return document;
    }

    /** Serves the installer so that every answer ends after cutAfter bytes of it. */
    void ServeCut(const std::string& installer, std::int64_t cutAfter)
    {
        HttpTestServer::Resource cut;
        cut.body = installer;
        cut.cutAfter = cutAfter;
        server.Serve("/files/Product.dmg", cut);
    }

    // Counts every request for the installer, so each resume after a pause shows up as one more.
    std::size_t InstallerRequests() const
    {
        const auto requests = server.Requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
                                                      [](const auto& request)
                                                      { return request.target == "/files/Product.dmg"; }));
    }

    static void ForceStatus(UpdaterWindow& window, UpdateStatus status)
    {
        // The window only reads the status; the tests put it where the manager would.
        const_cast<ProductModel&>(window.GetUpdateManager().Product(0)).installer.SetStatus(status);
    }

    static std::string Message(UpdaterWindow& window)
    {
        return window.GetPanel().GetMessageLabel().getText().toStdString();
    }

    // True only in manual-install mode: both buttons visible and the bar hidden.
    static bool ButtonsShown(UpdaterWindow& window)
    {
        UpdaterPanel& panel = window.GetPanel();
        return panel.GetLaunchInstallerButton().isVisible() && panel.GetQuitButton().isVisible() &&
               !panel.GetProgressBar().isVisible();
    }

    Kovalen::Test::InstallSandbox sandbox;
    Kovalen::Test::TempDir mHomeDir;
    Kovalen::Test::ScopedEnvironmentVariable mHome;
    HttpTestServer server;
    Kovalen::Test::ScopedEnvironmentVariable mResourcesHost;
};

// Skips the test when SquashFsImage reports a missing prerequisite for building disk images,
// giving that reason as the skip message. The do/while makes the macro act as a single statement.
#define UPDATER_SKIP_WITHOUT_IMAGES()                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        const std::string missing = Kovalen::Test::SquashFsImage::MissingPrerequisite();                     \
        if (!missing.empty())                                                                                \
            GTEST_SKIP() << missing;                                                                         \
    } while (false)
} // namespace

TEST_F(UpdaterWindowTest, WholeUpdateEndsWithTheRelaunchFlagAndAQuit)
{
    UPDATER_SKIP_UNLESS_ROOT("the installation goes through the privileged helper");
    UPDATER_SKIP_WITHOUT_IMAGES();
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    // The image holds Product.pkg, the name that the helper's frame is later checked for.
    Publish("SKU1", ReadFile(sandbox.MakeImage("Product.dmg", {"Product.pkg"})));

    UpdaterWindow window("SKU1");
    EXPECT_FALSE(window.isVisible());
    window.Init();
    EXPECT_EQ(window.getName(), "Auto Update");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_TRUE(window.isUsingNativeTitleBar());
    EXPECT_EQ(window.getContentComponent(), &window.GetPanel());
    EXPECT_EQ(window.GetPanel().getWidth(), 300);
    EXPECT_EQ(window.GetPanel().getHeight(), 100);
    EXPECT_EQ(Message(window), "Downloading latest version...");
    EXPECT_EQ(window.GetUpdateManager().Product(0).description.localVersion, "not_installed");

    // Runs the real download, the installation through the helper and the quit; the flags checked
    // afterwards show that the window asked to relaunch.
    ASSERT_TRUE(RunMessageLoopUntil(QuitWasRequested));
    EXPECT_TRUE(window.ShouldRelaunch());
    EXPECT_TRUE(window.IsQuitRequested());
    EXPECT_TRUE(window.IsInstallLaunched());
    ASSERT_EQ(helper.Frames().size(), 1u);
    EXPECT_NE(helper.Frames()[0].message.find("Product.pkg"), std::string::npos);
    // Cancelling the download after the installation removed the installer and its confirm file.
    EXPECT_FALSE(fs::exists(Downloads() / "Product.dmg"));
    EXPECT_FALSE(fs::exists(Downloads() / "Product.dmg.confirm"));
    EXPECT_FALSE(Kovalen::Test::SquashFsImage::IsMountPoint(sandbox.MountBase()));
}

TEST_F(UpdaterWindowTest, StartupFailuresEndTheProcessWithStatusOne)
{
    server.Serve(DocumentPath("OLD"),
                 [&]
                 {
                     ProductDocument old;
                     old.sku = "OLD";
                     old.permalink = server.Url("/files/Old.dmg");
                     old.platformMax = "0.1";
                     return old.Json();
                 }());
    server.Serve(DocumentPath("NOFILE"),
                 [&]
                 {
                     ProductDocument noFile;
                     noFile.sku = "NOFILE";
                     noFile.permalink = server.Url("/files/");
                     return noFile.Json();
                 }());
    // Unknown to the server; not supported on this system; a download that cannot start.
    for (const char* sku : {"UNKNOWN", "OLD", "NOFILE"})
    {
        // EXPECT_EXIT runs the block in a child process; the empty pattern accepts any stderr, so
        // only the exit code 1 is checked.
        EXPECT_EXIT(
            {
                UpdaterWindow window(sku);
                window.Init();
            },
            ::testing::ExitedWithCode(1), "")
            << sku;
    }
}

TEST_F(UpdaterWindowTest, SixthPauseInARowFailsTheUpdate)
{
    const std::string installer = InstallerBytes(64 * 1024);
    Publish("SKU1", installer);
    // With cutAfter 0 no byte ever arrives, so the pauses follow one another with nothing received
    // between them. That gives six pauses and six requests, the first attempt and five resumes,
    // and the sixth pause fails the update with the bar at 0.
    ServeCut(installer, 0); // every answer ends before its first byte

    UpdaterWindow window("SKU1");
    window.Init();
    ASSERT_TRUE(RunMessageLoopUntil(QuitWasRequested));
    EXPECT_EQ(Message(window), "Update failed.");
    EXPECT_EQ(window.GetPanel().GetProgress(), 0.0);
    EXPECT_EQ(window.GetPausedCount(), 6);
    EXPECT_EQ(InstallerRequests(), 6u) << "the first attempt and five resumes";
    EXPECT_FALSE(window.ShouldRelaunch());
    EXPECT_FALSE(window.IsInstallLaunched());
}

TEST_F(UpdaterWindowTest, PausesWithBytesReceivedBetweenThemDoNotAddUp)
{
    const std::string installer = InstallerBytes(96 * 1024);
    Publish("SKU1", installer);
    // 96 KiB cut every 8 KiB takes twelve requests. Each pause follows received bytes, so the
    // pauses-in-a-row count never reaches six and the file arrives whole.
    ServeCut(installer, 8 * 1024); // twelve pieces, each answer ending in a pause

    UpdaterWindow window("SKU1");
    window.Init();
    // Waiting on either condition lets a failed update end the wait instead of running to the
    // timeout.
    ASSERT_TRUE(RunMessageLoopUntil([&] { return window.IsInstallLaunched() || QuitWasRequested(); }));
    EXPECT_TRUE(window.IsInstallLaunched());
    EXPECT_FALSE(QuitWasRequested());
    EXPECT_EQ(Message(window), "Install in progress...");
    EXPECT_EQ(InstallerRequests(), 12u);
    EXPECT_EQ(ReadFile(Downloads() / "Product.dmg"), installer);
}

TEST_F(UpdaterWindowTest, NotifyReactsToTheProductStatus)
{
    // A 256 KiB installer dripped 4096 bytes every 50 ms keeps the real download from finishing
    // quickly.
    HttpTestServer::Resource slow;
    slow.body = InstallerBytes(256 * 1024);
    slow.drip = std::chrono::milliseconds(50);
    slow.dripChunk = 4096;
    Publish("SKU1", slow.body);
    server.Serve("/files/Product.dmg", slow);

    // The message loop never runs here: nothing but the test moves the state.
    const struct
    {
        // Each case gives the status pushed in, whether an installation was already launched, and
        // what notify must leave behind: the message, the bar value, the manual buttons and
        // whether a quit was requested. Before a launch, an error asks to quit; after a launch, it
        // shows the manual choice instead.
        UpdateStatus status;
        bool installLaunched;
        std::string message;
        double progress;
        bool buttons;
        bool quit;
    } cases[] = {
        {UpdateNeeded, false, "Downloading latest version...", 0.0, false, false},
        {DownloadInProgress, false, "Downloading latest version...", 0.0, false, false},
        {DownloadError, false, "Update failed.", 0.0, false, true},
        {Error, false, "Update failed.", 0.0, false, true},
        {DownloadError, true, "Install failed.", 0.0, true, false},
        {Error, true, "Install failed.", 0.0, true, false},
        {InstallerAvailable, false, "Install in progress...", -1.0, false, false},
        // The installer's progress is -1 ("none"), so the bar keeps its value.
        {InstallInProgress, false, "Install in progress...", 0.25, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(ToString(c.status) + (c.installLaunched ? " after the install started" : ""));
        UpdaterWindow window("SKU1");
        window.Init();
        if (c.installLaunched)
        {
            // Pushing InstallerAvailable first makes the window launch the installer, so the
            // case's status then arrives after the launch.
            ForceStatus(window, InstallerAvailable);
            window.notify({"SKU1"});
            ASSERT_TRUE(window.IsInstallLaunched());
        }
        // Setting 0.25 first shows whether notify changed the bar: errors reset it to 0,
        // InstallerAvailable sets -1, and InstallInProgress leaves it alone.
        window.GetPanel().SetProgress(0.25);
        ForceStatus(window, c.status);
        window.notify({"SKU1"});
        EXPECT_EQ(Message(window), c.message);
        if (c.status != UpdateNeeded && c.status != DownloadInProgress) // those show the live download
        {
            EXPECT_EQ(window.GetPanel().GetProgress(), c.progress);
        }
        EXPECT_EQ(ButtonsShown(window), c.buttons);
        EXPECT_EQ(window.IsQuitRequested(), c.quit);
        EXPECT_FALSE(QuitWasRequested()) << "the quit itself waits for the timer";
    }
}

TEST_F(UpdaterWindowTest, InstallerAvailableTwiceStartsOneInstallation)
{
    Publish("SKU1", InstallerBytes(1024));
    UpdaterWindow window("SKU1");
    window.Init();
    ForceStatus(window, InstallerAvailable);
    window.notify({"SKU1"});
    // The first InstallerAvailable makes the window request the installer, which moves the status
    // to InstallerStart. The second, after the launch, leaves the status untouched.
    EXPECT_EQ(window.GetUpdateManager().Product(0).installer.GetStatus(), InstallerStart) << "requested";

    ForceStatus(window, InstallerAvailable);
    window.notify({"SKU1"});
    EXPECT_EQ(window.GetUpdateManager().Product(0).installer.GetStatus(), InstallerAvailable)
        << "not requested again";
}

TEST_F(UpdaterWindowTest, TimerQuitsOnADownloadErrorOnlyBeforeTheInstallation)
{
    HttpTestServer::Resource slow;
    slow.body = InstallerBytes(256 * 1024);
    slow.drip = std::chrono::milliseconds(50);
    Publish("SKU1", slow.body);
    server.Serve("/files/Product.dmg", slow);

    {
        // The braces destroy this first window before the second one is built.
        UpdaterWindow window("SKU1");
        window.Init();
        ForceStatus(window, DownloadError);
        // Called directly, so exactly one tick runs, and it sees the forced status.
        window.timerCallback();
        EXPECT_TRUE(window.IsQuitRequested());
        EXPECT_TRUE(QuitWasRequested());
        EXPECT_EQ(Message(window), "Downloading latest version...") << "the timer quits without a message";
    }
    UpdaterWindow window("SKU1");
    window.Init();
    ForceStatus(window, InstallerAvailable);
    window.notify({"SKU1"});
    ForceStatus(window, DownloadError);
    // After the launch, the same DownloadError shows the manual choice instead of quitting.
    window.timerCallback();
    EXPECT_FALSE(window.IsQuitRequested());
    EXPECT_EQ(Message(window), "Install failed.");
    EXPECT_TRUE(ButtonsShown(window));
}

TEST_F(UpdaterWindowTest, UnhandledStatusIsOnlyReported)
{
    Publish("SKU1", InstallerBytes(1024));
    UpdaterWindow window("SKU1");
    window.Init();
    // Integers cast to UpdateStatus that notify has no branch for. Each must only print its number
    // to stdout and leave the message and both flags as they were.
    for (int status : {0, 1, 7, 10, 42})
    {
        ForceStatus(window, static_cast<UpdateStatus>(status));
        // Capture begins after ForceStatus, so only what notify prints is compared.
        Kovalen::Test::StdoutCapture capture;
        window.notify({"SKU1"});
        EXPECT_EQ(capture.Stop(), "Update status not handled: " + std::to_string(status));
        EXPECT_EQ(Message(window), "Downloading latest version...");
        EXPECT_FALSE(window.IsQuitRequested());
        EXPECT_FALSE(window.IsInstallLaunched());
    }
}

TEST_F(UpdaterWindowTest, RefusedInstallationOffersTheManualChoice)
{
    UPDATER_SKIP_UNLESS_ROOT("the installation goes through the privileged helper");
    UPDATER_SKIP_WITHOUT_IMAGES();
    HelperTestServer helper(sandbox.IpcDir(), HelperTestServer::Mode::Reply);
    // The helper answers the install request with this refusal text, so the installation fails
    // after reaching the helper once.
    helper.SetReplyText("installer: refused");
    Publish("SKU1", ReadFile(sandbox.MakeImage("Product.dmg", {"Product.pkg"})));

    UpdaterWindow window("SKU1");
    window.Init();
    ASSERT_TRUE(RunMessageLoopUntil([&] { return ButtonsShown(window) || QuitWasRequested(); }));
    EXPECT_EQ(Message(window), "Install failed.");
    // The manager reports the installer as available again: no second installation.
    ASSERT_TRUE(RunMessageLoopUntil(
        [&] { return window.GetUpdateManager().Product(0).installer.GetStatus() == InstallerAvailable; }));
    // Keeps the loop running another 300 ms after the status returns to InstallerAvailable, giving
    // any second install request time to reach the helper.
    RunMessageLoopUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(helper.Frames().size(), 1u);
    EXPECT_TRUE(ButtonsShown(window));
    EXPECT_FALSE(QuitWasRequested());
    EXPECT_TRUE(window.isAlwaysOnTop());

    // "Launch Installer": the installer is requested for the user, the window steps back.
    UpdaterPanel& panel = window.GetPanel();
    // buttonClicked is called directly, so its effects show at once without running the message
    // loop.
    panel.buttonClicked(&panel.GetLaunchInstallerButton());
    EXPECT_FALSE(window.isAlwaysOnTop());
    EXPECT_EQ(window.GetUpdateManager().Product(0).installer.GetStatus(), InstallerStart);
    EXPECT_TRUE(ButtonsShown(window));
    EXPECT_EQ(Message(window), "Install failed.");

    // Quit ends the process without the relaunch flag, unlike a completed update.
    panel.buttonClicked(&panel.GetQuitButton());
    EXPECT_TRUE(QuitWasRequested());
    EXPECT_FALSE(window.ShouldRelaunch());
}
