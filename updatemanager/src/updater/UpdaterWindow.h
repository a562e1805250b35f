#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <string>

#include "EventSource.h"
#include "ProductEvents.h"
#include "UpdateManager.h"
#include "UpdaterPanel.h"

namespace Kovalen::Updater
{

/** The "Auto Update" window, and the driver of the whole update of one product: it owns the update
    manager, starts the download, polls the manager every 50 ms, reacts to the product's changes
    (resumes a paused download, starts the installation, quits), and shows what happens in its panel.

    Created and owned by the application; everything runs on the message thread, including the
    manager's events, which arrive from inside the manager's operations that the window calls.
    Init ends the process with status 1 when the update cannot even start; every later failure
    is shown in the panel and ends in a quit without relaunch.
*/
class UpdaterWindow : public juce::DocumentWindow,
                      public Kovalen::IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    /** An auxiliary window, added to the desktop but never shown; closing it only hides it. */
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const juce::String& name);
        void closeButtonPressed() override;
    };

    /** How many "download paused" notifications in a row are resumed; the next one fails. */
    static constexpr std::int32_t kMaxResumes = 5;

    explicit UpdaterWindow(const std::string& sku);
    ~UpdaterWindow() override;

    UpdaterWindow(const UpdaterWindow&) = delete;
    UpdaterWindow& operator=(const UpdaterWindow&) = delete;

    /** Asks the server about the product and starts its download, then shows the window and starts
        the timer. Ends the process with status 1 when the product is unknown, not supported on
        this system, in error, or its download could not be started.
    */
    virtual void Init();

    /** Stops the timer and stops listening to the manager (the destructor does the same). */
    virtual void Terminate();

    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    void paint(juce::Graphics& graphics) override;

    /** Asks the application to quit. */
    void closeButtonPressed() override;

    /** The "Launch Installer" action: opens the installer for the user and, when that worked,
        lets its window come in front of this one.
    */
    void LaunchManualInstall();

    /** Set once the installation completed: the application then relaunches the product. */
    bool ShouldRelaunch() const { return mShouldRelaunch; }

    // State, for the tests.
    UpdaterPanel& GetPanel() { return mPanel; }
    UpdateManager::UpdateManager& GetUpdateManager() { return mUpdateManager; }
    bool IsQuitRequested() const { return mQuitRequested; }
    bool IsInstallLaunched() const { return mInstallLaunched; }
    std::int32_t GetPausedCount() const { return mPausedCount; }

    /** UPDATER_RESOURCES_HOST when set, else the host chosen when the updater was built. */
    static std::string ResourcesHost();

private:
    void ShowInstallFailed();
    double DownloadProgress() const;
    void NoteDownloadProgress();

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    UpdateManager::UpdateManager mUpdateManager;
    bool mQuitRequested = false;
    std::string mSku;
    bool mShouldRelaunch = false;
    bool mInstallLaunched = false;
    std::int32_t mPausedCount = 0;
    // The highest download progress seen so far; progress beyond it means bytes arrived since
    // the last pause, which makes the pauses before it no longer consecutive.
    double mProgressMark = 0.0;
    bool mPainted = false; // for the start-up timing only
};

} // namespace Kovalen::Updater
