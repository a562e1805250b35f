#pragma once

#include <string>

namespace Kovalen
{

/** Known folders that scanner rules and other callers can name without spelling out a path. The
    numbers are fixed.
*/
enum Location : int
{
    DataFolder = 0,
    Pf86Folder = 1,
    Pf64Folder = 2,
    DesktopFolder = 3,
    DownloadsFolder = 4,
    UserFolder = 5,
    RootFolder = 6
};

/** Sets folder to the location's folder, ending in "/" (empty for the two program-files folders,
    which this platform does not have); a leading "~" is replaced by $HOME when that is set.
    Returns false, leaving folder untouched, for a value that is no Location. Any thread.
*/
bool GetLocation(Location location, std::string& folder);

} // namespace Kovalen
