#pragma once

#include <string>

#include "VersionFinder.h"

namespace Kovalen::UpdateManager
{

/** Finds a bundle by path ("<user>Library/Bundles/Product.bundle") and reads its bundle version.
    The location token is expanded once, at construction.
*/
class FileVersionFinder : public VersionFinder
{
public:
    explicit FileVersionFinder(const std::string& path);

    bool Get(std::string& version, bool& exists) const override;

    /** path with a leading "<data>", "<user>", "<pf86>" or "<pf64>" replaced by its folder; any
        other path, or a token anywhere but at the start, is returned unchanged.
    */
    static std::string ReplaceKnownLocation(const std::string& path);

    const std::string& GetPath() const { return mPath; }

private:
    std::string mPath;
};

} // namespace Kovalen::UpdateManager
