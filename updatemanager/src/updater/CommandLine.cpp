/*
 * Turns the updater's arguments into a SKU and a quoted relaunch command line. The process then
 * ends in one of three ways: it is replaced by the relaunch command, it returns after logging is
 * shut down, or it exits at once. ParseCommandLine stores every relaunch argument quoted, and
 * RelaunchProgramPath strips the quotes from the first one only to locate the program.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <thread>

#include "Log.h"

namespace Kovalen::Updater
{

CommandLine ParseCommandLine(const std::vector<std::string>& parameters)
{
    CommandLine result;
    // expectSku records that the previous argument was "--product-sku"; a flag still pending at
    // the end is a usage error.
    bool expectSku = false;
    bool afterSeparator = false;
    for (const std::string& parameter : parameters)
    {
        // Everything after the first "--" is a relaunch argument, even another "--" or
        // "--product-sku".
        if (afterSeparator)
        {
            result.relaunchCommandLine.push_back(QuoteRelaunchArgument(parameter));
        }
        else if (expectSku)
        {
            result.sku = parameter;
            expectSku = false;
        }
        else if (parameter == "--product-sku")
        {
            expectSku = true;
        }
        else if (parameter == "--")
        {
            afterSeparator = true;
        }
    }
    // For example, "--product-sku" as the last argument, or no SKU at all, sets usageError.
    result.usageError = expectSku || result.sku.empty();
    return result;
}

std::string QuoteRelaunchArgument(const std::string& text)
{
    if (text.empty())
        return "\"\"";
    std::string quoted = text;
    // A quote already at an end is kept, so "a becomes "a" and does not gain a second quote. A
    // lone " counts as both ends and stays as it is.
    if (quoted.front() != '"')
        quoted.insert(quoted.begin(), '"');
    if (quoted.back() != '"')
        quoted.push_back('"');
    return quoted;
}

void PrintUsage(std::ostream& out)
{
    out << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    out << "Example: updater --product-sku myproduct -- \"/Application/Kovalen/My Product.app\" myarg1 myarg2"
        << std::endl;
}

std::string RelaunchProgramPath(const std::vector<std::string>& relaunchCommandLine)
{
    if (relaunchCommandLine.empty())
        return {};
    std::string path = relaunchCommandLine.front();
    if (!path.empty() && path.front() == '"')
        path.erase(path.begin());
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void Relaunch(const std::vector<std::string>& relaunchCommandLine)
{
    const std::vector<std::string>& arguments = relaunchCommandLine;
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // execv needs the argument array to end with a null pointer. The pointers refer into
    // arguments, which lives until execv is called.
    argv.push_back(nullptr);

    const std::string program = RelaunchProgramPath(arguments);
    ::execv(program.c_str(), argv.data());
    std::_Exit(1);
}

void DestroyLogEngine()
{
    CLog::getInstance();
    CLog::destroyInstance();
}

int FinishProcess(bool shouldRelaunch, const std::vector<std::string>& relaunchCommandLine)
{
    if (shouldRelaunch && !relaunchCommandLine.empty())
        Relaunch(relaunchCommandLine);
    DestroyLogEngine();
    return 0;
}

void ExitNow(int status)
{
    // Destroying the logging engine here would pull it from under the download workers, which
    // still run; one period of its writer thread prints what the rings hold instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace Kovalen::Updater
