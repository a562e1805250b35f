#pragma once

#include <string>

namespace Kovalen::Updater
{

/** Checks, before JUCE starts, that the X display named by DISPLAY can be opened, so that a missing
    display ends the updater with a clear message instead of a window that never appears. Returns
    an empty text when it can, otherwise one line saying why not. Opens and closes a connection.
*/
std::string CheckDisplay();

} // namespace Kovalen::Updater
