#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"

namespace Kovalen::Updater
{

/** The updater's JUCE application: reads the command line, creates the look-and-feel and the window
    that runs the update, and at the end records whether the product is to be relaunched (read by
    main once JUCE's loop has returned). Created by juce_CreateApplication; message thread only.
    A bad command line prints the usage text and ends the process with status 1.
*/
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    /** Creates the look-and-feel and the window for sku, then starts the update (which may end the
        process with status 1).
    */
    void StartUserInterface(const std::string& sku);

    /** Set by shutdown from the window: the installation completed. */
    static bool sShouldRelaunch;
    /** The arguments after "--", each in double quotes, in command-line order. */
    static std::vector<std::string> sRelaunchCommandLine;

private:
    std::unique_ptr<UpdaterWindow> mMainWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};

} // namespace Kovalen::Updater

/** The framework's application factory: a new JUCEUpdaterApplication. */
juce::JUCEApplicationBase* juce_CreateApplication();
