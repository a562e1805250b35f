#pragma once

#include <boost/filesystem/directory.hpp>

#include <string>

namespace Kovalen::UpdateManager
{

/** Tells whether a directory entry is a regular file (links followed) with a given extension.

    The extension is given without its dot and compared case-sensitively with the text after the
    last "." of the entry's whole path (the whole path when it holds no "."). Logs each verdict
    for a regular file at debug level in "install". A plain value; any thread. A path whose status
    cannot be read raises boost::filesystem::filesystem_error.
*/
class HasExtensionPredicate
{
public:
    explicit HasExtensionPredicate(std::string extension) : mExtension(std::move(extension)) {}

    bool operator()(const boost::filesystem::directory_entry& entry) const;

private:
    std::string mExtension;
};

} // namespace Kovalen::UpdateManager
