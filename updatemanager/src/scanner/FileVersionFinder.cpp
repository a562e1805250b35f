/*
 * Locates a product's bundle on disk and reads its version. The constructor expands a leading
 * location token once, and Get checks that the expanded path exists before asking SharedObject for
 * the bundle version.
 */
#include "FileVersionFinder.h"

#include <boost/filesystem/operations.hpp>

#include "Location.h"
#include "Log.h"
#include "SharedObject.h"

namespace Kovalen::UpdateManager
{

FileVersionFinder::FileVersionFinder(const std::string& path) : mPath(ReplaceKnownLocation(path))
{
}

std::string FileVersionFinder::ReplaceKnownLocation(const std::string& path)
{
    if (path.empty() || path.front() != '<')
        return path;
    const std::size_t close = path.find('>');
    if (close == std::string::npos)
        return path;

    const std::string token = path.substr(0, close + 1);
    Location location = RootFolder;
    if (token == "<pf86>")
    {
        location = Pf86Folder;
    }
    else if (token == "<pf64>")
    {
        location = Pf64Folder;
    }
    else if (token == "<data>")
    {
        location = DataFolder;
    }
    else if (token == "<user>")
    {
        location = UserFolder;
    }
    else
    {
        return path;
    }

    std::string folder;
    if (!GetLocation(location, folder))
        return path;
    // The text after ">" is appended unchanged: "<user>Library/X" becomes the user folder followed
    // by "Library/X", so any separator must already be in one of the two parts.
    return folder + path.substr(close + 1);
}

bool FileVersionFinder::Get(std::string& version, bool& exists) const
{
    boost::system::error_code error;
    // An error while checking counts as the path not existing, and Get then returns false with
    // exists set to false.
    exists = boost::filesystem::exists(mPath, error) && !error;
    if (!exists)
        return false;

    if (!SharedObject::GetBundleVersionMac(mPath, version))
        return false;
    buildLog("update_manager", ELogLevel::Debug, "FileVersion: Found version ", version, " for item ", mPath);
    return true;
}

} // namespace Kovalen::UpdateManager
