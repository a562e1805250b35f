#pragma once

#include <string>

namespace Kovalen::UpdateManager
{

/** The state of one product's update. The numbers are fixed: the state is stored as an int. */
enum UpdateStatus : int
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    DownloadInProgress = 3,
    DownloadPaused = 4,
    DownloadError = 5,
    InstallerAvailable = 6,
    InstallerStart = 7,
    InstallInProgress = 8,
    InstallComplete = 9,
    OsNotSupported = 10,
    Error = 11
};

/** The status text ("download paused"); "<error state unknown>" for any other value. */
std::string ToString(UpdateStatus status);

} // namespace Kovalen::UpdateManager
