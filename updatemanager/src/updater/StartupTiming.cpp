/*
 * Keeps a start time and a set of the stage names already logged, so that each stage logs its
 * elapsed time only once.
 */
#include "StartupTiming.h"

#include <chrono>
#include <set>
#include <string>

#include "Log.h"

namespace Kovalen::Updater
{

namespace
{
// Set during static initialisation, so stages log a figure even if MarkProcessStart is never
// called.
std::chrono::steady_clock::time_point sProcessStart = std::chrono::steady_clock::now();
std::set<std::string> sLoggedStages;
} // namespace

void MarkProcessStart()
{
    sProcessStart = std::chrono::steady_clock::now();
}

void LogStartupStage(const char* stage)
{
    if (!sLoggedStages.insert(stage).second)
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - sProcessStart);
    // Microseconds divided by 1000.0 give fractional milliseconds: 12345 µs logs 12.345 ms.
    buildLog("timing", ELogLevel::Notice, stage, " : ", elapsed.count() / 1000.0, " ms");
}

} // namespace Kovalen::Updater
