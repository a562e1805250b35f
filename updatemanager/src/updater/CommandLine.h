#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace Kovalen::Updater
{

/** What the process arguments ask for: the product SKU and the relaunch command line, each
    relaunch argument in quoted form. usageError is set when the SKU is missing or empty.
*/
struct CommandLine
{
    std::string sku;
    std::vector<std::string> relaunchCommandLine;
    bool usageError = true;
};

/** Reads "--product-sku SKU [-- RELAUNCH_ARG ...]" from the arguments after the program name.
    Unknown arguments before "--" are ignored; a later "--product-sku" replaces an earlier SKU.
*/
CommandLine ParseCommandLine(const std::vector<std::string>& parameters);

/** Puts a double quote at each end of text that lacks one there; "" for an empty text. */
std::string QuoteRelaunchArgument(const std::string& text);

/** Writes the two usage lines, each flushed. */
void PrintUsage(std::ostream& out);

/** The program to start: the first stored argument without its enclosing double quotes. */
std::string RelaunchProgramPath(const std::vector<std::string>& relaunchCommandLine);

/** Replaces the process image with the relaunch command line (execv, no PATH search, the
    environment inherited; the arguments keep their quotes). Does not return: when execv fails
    the process ends at once with status 1. The logging engine is not shut down first.
*/
[[noreturn]] void Relaunch(const std::vector<std::string>& relaunchCommandLine);

/** Creates the logging engine if needed, then destroys it, so its writer thread drains and
    prints its closing lines.
*/
void DestroyLogEngine();

/** The end of the process after the main loop: relaunches when asked and possible (does not
    return), otherwise destroys the logging engine and returns 0.
*/
int FinishProcess(bool shouldRelaunch, const std::vector<std::string>& relaunchCommandLine);

/** Ends the process with status from anywhere in the running application: waits one period of the
    logging engine's writer (250 ms) so that the lines logged so far are printed, flushes standard
    output, then exits without running static destructors or destroying the engine, since other
    threads are still running and may use them.
*/
[[noreturn]] void ExitNow(int status);

} // namespace Kovalen::Updater
