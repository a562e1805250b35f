#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"

int main(int argc, char* argv[])
{
    using namespace Kovalen::Updater;

    const CommandLine commandLine = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (commandLine.usageError)
    {
        PrintUsage(std::cout);
        return 1;
    }
    return FinishProcess(false, commandLine.relaunchCommandLine);
}
