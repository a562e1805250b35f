#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace Kovalen::Updater
{

/** The content of the updater's window: one line of text and a progress bar, or, once the automatic
    installation has failed, the buttons "Launch Installer" and "Quit" in the bar's place.

    Owned by the window; message thread only. The buttons only call the callbacks given at
    construction.
*/
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    /** The tallest the progress bar gets. */
    static constexpr int sProgressBarHeight = 30;

    UpdaterPanel(const juce::String& name, std::function<void()> onLaunchInstaller,
                 std::function<void()> onQuit);
    ~UpdaterPanel() override;

    UpdaterPanel(const UpdaterPanel&) = delete;
    UpdaterPanel& operator=(const UpdaterPanel&) = delete;

    /** Sets the status line; the label's listeners hear of it asynchronously. */
    void SetMessage(const juce::String& text);

    /** 0 to 1 fills the bar and shows the percentage; a negative value shows an empty bar without
        text.
    */
    void SetProgress(double value);

    /** Shows the two buttons instead of the progress bar (true), or the bar instead of the buttons. */
    void ShowManualInstall(bool show);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // What the panel shows, for the window's tests.
    const juce::Label& GetMessageLabel() const { return mMessageLabel; }
    const juce::ProgressBar& GetProgressBar() const { return mProgressBar; }
    juce::TextButton& GetLaunchInstallerButton() { return mLaunchInstallerButton; }
    juce::TextButton& GetQuitButton() { return mQuitButton; }
    double GetProgress() const { return mProgress; }

private:
    double mProgress = 0.0; // read by the progress bar through a reference
    juce::Label mMessageLabel;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchInstallerButton;
    juce::TextButton mQuitButton;
    std::function<void()> mOnLaunchInstaller;
    std::function<void()> mOnQuit;
};

} // namespace Kovalen::Updater
