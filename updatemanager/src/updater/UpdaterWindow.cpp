/*
 * Drives the update of one product from a window. Init asks the update manager about the SKU,
 * starts a forced download and shows the panel. A 50 ms timer then keeps calling the manager's
 * ProcessState and ProcessCompletedInstallers. Status changes reach notify from inside those
 * calls, on the message thread, and steer the run: a paused download is resumed up to kMaxResumes
 * times in a row, an available installer is launched once, and an error either ends the run or
 * offers the panel's manual-install buttons. Failures set mQuitRequested, which the next tick
 * turns into a quit.
 */
#include "UpdaterWindow.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "CommandLine.h"
#include "StartupTiming.h"
#include "UpdateStatus.h"

#ifndef UPDATER_DEFAULT_RESOURCES_HOST
// Used only when UPDATER_RESOURCES_HOST is unset or empty; a build may define the macro beforehand
// to choose another host.
#define UPDATER_DEFAULT_RESOURCES_HOST "https://localhost:8443"
#endif

namespace Kovalen::Updater
{

using namespace Kovalen::UpdateManager;

namespace
{
const juce::String kDownloadingMessage = "Downloading latest version...";
const juce::String kInstallingMessage = "Install in progress...";
const juce::String kUpdateFailedMessage = "Update failed.";
const juce::String kInstallFailedMessage = "Install failed.";
} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::white, juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

std::string UpdaterWindow::ResourcesHost()
{
    const char* host = std::getenv("UPDATER_RESOURCES_HOST");
    if (host != nullptr && *host != '\0')
        return host;
    return UPDATER_DEFAULT_RESOURCES_HOST;
}

// The panel's Launch Installer button runs LaunchManualInstall and its Quit button runs
// closeButtonPressed, so both end in this window. The manager gets an empty first argument and the
// host from ResourcesHost.
UpdaterWindow::UpdaterWindow(const std::string& sku)
    : juce::DocumentWindow("Auto Update", juce::Colour(0xFFD3D3D3), juce::DocumentWindow::closeButton, true)
    , mPanel(
          "main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); })
    , mLogWindow("Log window")
    , mUpdateManager("", ResourcesHost())
    , mSku(sku)
{
}

UpdaterWindow::~UpdaterWindow()
{
    Terminate();
    // The panel is a member, so it is destroyed before the DocumentWindow base; detaching it here
    // keeps the base from pointing at a destroyed component.
    clearContentComponent();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, 300, 100);
    mPausedCount = 0;
    mProgressMark = 0.0;

    // Marking the SKU as additional makes Update ask the server for it even when it is not
    // installed; otherwise it would not be in the list.
    mUpdateManager.SetAdditionalProducts({mSku});
    mUpdateManager.Update(mSku);
    LogStartupStage("first Update done");
    // Only now: the first update must not reach notify.
    mUpdateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));

    try
    {
        // GetProduct throws std::out_of_range when the SKU is not in the list; the catch turns
        // that into exit status 1, like the statuses checked here.
        const UpdateStatus status = mUpdateManager.GetProduct(mSku).installer.GetStatus();
        if (status == Unknown || status == OsNotSupported || status == Error)
            ExitNow(1);
        // A forced launch starts from byte 0, whatever file is already in Downloads, and it also
        // starts when the product is up to date.
        if (!mUpdateManager.LaunchDownload(mSku, true))
            ExitNow(1);
    }
    catch (const std::out_of_range&)
    {
        ExitNow(1);
    }

    mPanel.SetMessage(kDownloadingMessage);

    setUsingNativeTitleBar(true);
    centreWithSize(mPanel.getWidth(), mPanel.getHeight());
    setVisible(true);
    setContentNonOwned(&mPanel, true);
    toFront(true);
    setAlwaysOnTop(true);
    startTimer(50);
    LogStartupStage("window shown");
}

void UpdaterWindow::paint(juce::Graphics& graphics)
{
    juce::DocumentWindow::paint(graphics);
    if (!mPainted)
    {
        mPainted = true;
        LogStartupStage("first paint");
    }
}

void UpdaterWindow::Terminate()
{
    stopTimer();
    mUpdateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

double UpdaterWindow::DownloadProgress() const
{
    const ProductModel& product = mUpdateManager.Product(0);
    return product.downloader ? product.downloader->mDownloadProgress.load() : 0.0;
}

void UpdaterWindow::NoteDownloadProgress()
{
    const double progress = DownloadProgress();
    // Only strictly larger progress ends a run of pauses. With the mark at 0.40 and three pauses
    // counted, a reading of 0.55 moves the mark to 0.55 and clears the count; another 0.40 changes
    // neither.
    if (progress > mProgressMark)
    {
        mProgressMark = progress;
        mPausedCount = 0;
    }
}

void UpdaterWindow::ShowInstallFailed()
{
    mPanel.SetMessage(kInstallFailedMessage);
    mPanel.ShowManualInstall(true);
}

void UpdaterWindow::notify(const ProductChangedEvent& /*event*/)
{
    if (mUpdateManager.Count() == 0)
        return;
    const UpdateStatus status = mUpdateManager.Product(0).installer.GetStatus();
    switch (status)
    {
    case UpdateNeeded:
    case DownloadInProgress:
        mPausedCount = 0;
        mPanel.SetMessage(kDownloadingMessage);
        mPanel.SetProgress(DownloadProgress());
        break;

    case DownloadPaused:
        // A pause after bytes arrived starts a new run of pauses.
        NoteDownloadProgress();
        // The count is compared before the increment. With kMaxResumes at 5, the pauses seen at
        // counts 0 to 4 are resumed, and the sixth pause in a row fails the update.
        if (mPausedCount++ >= kMaxResumes)
        {
            mPanel.SetProgress(0.0);
            mPanel.SetMessage(kUpdateFailedMessage);
            mQuitRequested = true;
        }
        else
        {
            mUpdateManager.LaunchDownload(mSku, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        break;

    case DownloadError:
    case Error:
        mPanel.SetProgress(0.0);
        if (mInstallLaunched)
        {
            ShowInstallFailed();
        }
        else
        {
            mPanel.SetMessage(kUpdateFailedMessage);
            mQuitRequested = true;
        }
        break;

    case InstallerAvailable:
        // Guarded because the status can come back to installer available after a finished
        // installer is taken back; without the flag the installer would be launched again.
        if (!mInstallLaunched)
        {
            mInstallLaunched = true;
            mUpdateManager.LaunchInstall(mSku, true);
            mPanel.SetMessage(kInstallingMessage);
            mPanel.SetProgress(-1.0);
        }
        break;

    case InstallInProgress:
    {
        mPanel.SetMessage(kInstallingMessage);
        const double progress = mUpdateManager.Product(0).installer.GetProgress();
        if (progress >= 0.0)
            mPanel.SetProgress(progress);
        break;
    }

    case InstallComplete:
        mUpdateManager.CancelDownload(mSku);
        mShouldRelaunch = true;
        mQuitRequested = true;
        closeButtonPressed();
        break;

    default:
        std::cout << "Update status not handled: " << static_cast<int>(status);
        break;
    }
}

void UpdaterWindow::timerCallback()
{
    mUpdateManager.ProcessState();
    mUpdateManager.ProcessCompletedInstallers();

    if (mUpdateManager.Count() != 0)
    {
        const ProductModel& product = mUpdateManager.Product(0);
        switch (product.installer.GetStatus())
        {
        case DownloadInProgress:
            mPanel.SetProgress(DownloadProgress());
            NoteDownloadProgress();
            break;
        case DownloadError:
        case Error:
            // Unlike notify, the branch before installation only requests the quit and leaves the
            // message as it is.
            if (mInstallLaunched)
                ShowInstallFailed();
            else
                mQuitRequested = true;
            break;
        case InstallInProgress:
        {
            const double progress = product.installer.GetProgress();
            if (progress >= 0.0)
                mPanel.SetProgress(progress);
            break;
        }
        default:
            break;
        }
    }

    // Checked after the manager's work, so a request made by notify during this tick is acted on
    // in the same tick.
    if (mQuitRequested)
        closeButtonPressed();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::LaunchManualInstall()
{
    // Refreshes the product first: after a failed installation its status is an error, and
    // LaunchInstall refuses a product whose installer is not available.
    mUpdateManager.Update(mSku);
    if (mUpdateManager.LaunchInstall(mSku, false))
        setAlwaysOnTop(false);
}

} // namespace Kovalen::Updater
