#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Display.h"
#include "JUCEUpdaterApplication.h"
#include "StartupTiming.h"

int main(int argc, char* argv[])
{
    using namespace Kovalen::Updater;
    MarkProcessStart();

    // A reader that went away must not kill the updater in the middle of an installation: a failed
    // write to standard output is only a lost line.
    std::signal(SIGPIPE, SIG_IGN);

    // Checked before JUCE exists, so that a bad command line or a missing display create nothing.
    const CommandLine commandLine = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (commandLine.usageError)
    {
        PrintUsage(std::cout);
        return 1;
    }
    const std::string displayProblem = CheckDisplay();
    if (!displayProblem.empty())
    {
        std::cerr << "updater: " << displayProblem << std::endl;
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    return FinishProcess(JUCEUpdaterApplication::sShouldRelaunch,
                         JUCEUpdaterApplication::sRelaunchCommandLine);
}
