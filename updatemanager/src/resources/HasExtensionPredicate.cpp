/*
 * Implements the predicate's call: entries that are not regular files are rejected without a log
 * line; otherwise the text after the path's last dot is compared with the stored extension and the
 * verdict is logged.
 */
#include "HasExtensionPredicate.h"

#include <boost/filesystem/operations.hpp>

#include "Log.h"

namespace Kovalen::UpdateManager
{

bool HasExtensionPredicate::operator()(const boost::filesystem::directory_entry& entry) const
{
    const std::string path = entry.path().string();
    if (!boost::filesystem::is_regular_file(entry.path()))
        return false;

    const std::string::size_type dot = path.rfind('.');
    // Example: "a/b.tar.gz" against "gz" matches, while "v1.2/setup" yields "2/setup".
    const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
    const bool match = extension == mExtension;
    buildLog("install", ELogLevel::Debug, path, match ? " has " : " does not have ", " the extension ",
             mExtension);
    return match;
}

} // namespace Kovalen::UpdateManager
