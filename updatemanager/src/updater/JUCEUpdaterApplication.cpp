/*
 * Implements the JUCE application callbacks. initialise parses the arguments and builds the
 * window. shutdown copies the window's relaunch decision into a static member, then tears the
 * window down before clearing the default look-and-feel.
 */
#include "JUCEUpdaterApplication.h"

#include <iostream>

#include "CommandLine.h"
#include "StartupTiming.h"

namespace Kovalen::Updater
{

// These are static so that main can read them once JUCE's loop has returned.
bool JUCEUpdaterApplication::sShouldRelaunch = false;
std::vector<std::string> JUCEUpdaterApplication::sRelaunchCommandLine;

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication() = default;

const juce::String JUCEUpdaterApplication::getApplicationName()
{
    return "Updater";
}

const juce::String JUCEUpdaterApplication::getApplicationVersion()
{
    return "1.0.6.475";
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLine*/)
{
    LogStartupStage("JUCE ready");
    std::vector<std::string> parameters;
    for (const juce::String& parameter : getCommandLineParameterArray())
        parameters.push_back(parameter.toStdString());

    CommandLine commandLine = ParseCommandLine(parameters);
    sRelaunchCommandLine = commandLine.relaunchCommandLine;
    if (commandLine.usageError)
    {
        PrintUsage(std::cout);
        // ExitNow does not return, so StartUserInterface is reached only with a valid SKU.
        ExitNow(1);
    }
    StartUserInterface(commandLine.sku);
}

void JUCEUpdaterApplication::StartUserInterface(const std::string& sku)
{
    mLookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    // It is made the default before the window exists, so the window's components are built with
    // it.
    juce::LookAndFeel::setDefaultLookAndFeel(mLookAndFeel.get());
    mMainWindow = std::make_unique<UpdaterWindow>(sku);
    mMainWindow->Init();
}

void JUCEUpdaterApplication::shutdown()
{
    // The decision is read before the window is destroyed; without a window it stays false.
    if (mMainWindow != nullptr)
        sShouldRelaunch = mMainWindow->ShouldRelaunch();
    mMainWindow.reset();
    // The default is cleared while mLookAndFeel still exists, before it is destroyed along with
    // the application.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/)
{
}

} // namespace Kovalen::Updater

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new Kovalen::Updater::JUCEUpdaterApplication();
}
