#pragma once

namespace Kovalen::Updater
{

/** Start-up figures for the "timing" log category: main marks the start, and the stages log the
    milliseconds since then ("JUCE ready : 12 ms"). Message thread only; costs nothing unless the
    category is enabled at notice level.
*/
void MarkProcessStart();

/** Logs "<stage> : <ms since MarkProcessStart> ms" once per stage name. */
void LogStartupStage(const char* stage);

} // namespace Kovalen::Updater
