/*
 * A component with a centred message, a progress bar and two buttons that take the bar's place
 * when manual installation is shown. Button clicks go to the callbacks given at construction.
 */
#include "UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Kovalen::Updater
{

// The progress bar is bound to mProgress, so SetProgress only stores a value, which the bar reads
// later by itself.
UpdaterPanel::UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                           std::function<void()> onQuit)
    : juce::Component(name)
    , mMessageLabel("message", {})
    , mProgressBar(mProgress)
    , mLaunchInstallerButton("Launch Installer")
    , mQuitButton("Quit")
    , mOnLaunchInstaller(std::move(onLaunchInstaller))
    , mOnQuit(std::move(onQuit))
{
    mMessageLabel.setJustificationType(juce::Justification::centred);
    mProgressBar.setPercentageDisplay(true);
    addAndMakeVisible(mMessageLabel);
    addAndMakeVisible(mProgressBar);
    // The buttons start hidden and appear only through ShowManualInstall(true).
    addChildComponent(mLaunchInstallerButton);
    addChildComponent(mQuitButton);
    mLaunchInstallerButton.addListener(this);
    mQuitButton.addListener(this);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchInstallerButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const juce::String& text)
{
    mMessageLabel.setText(text, juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double value)
{
    mProgress = value;
}

void UpdaterPanel::ShowManualInstall(bool show)
{
    mProgressBar.setVisible(!show);
    mLaunchInstallerButton.setVisible(show);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    mMessageLabel.setBounds(0, 0, w, h / 2);

    // In a 400 by 100 panel the label takes the top 50 and the baseline is at 75. The bar is
    // min(50, sProgressBarHeight) tall and ends at 75. The buttons are 110 by 24, centred at x 100
    // and x 300.
    const int barHeight = std::min(h / 2, sProgressBarHeight);
    const int baseline = (3 * h) / 4;
    mProgressBar.setBounds(10, baseline - barHeight, w - 20, barHeight);
    mLaunchInstallerButton.setBounds(w / 4 - 55, baseline - 24, 110, 24);
    mQuitButton.setBounds((3 * w) / 4 - 55, baseline - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    if (button == &mLaunchInstallerButton)
    {
        // An empty callback is skipped, so a click on its button does nothing.
        if (mOnLaunchInstaller)
            mOnLaunchInstaller();
    }
    else if (button == &mQuitButton)
    {
        if (mOnQuit)
            mOnQuit();
    }
}

} // namespace Kovalen::Updater
