/*
 * Holds one product's finders in insertion order and asks them in turn until one reads a version.
 */
#include "VersionFinderSet.h"

#include "Log.h"

namespace Kovalen::UpdateManager
{

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder)
{
    if (finder)
        mFinders.push_back(std::move(finder));
}

bool VersionFinderSet::Get(std::string& version, bool& exists) const
{
    exists = false;
    version = "unknown";
    for (const std::unique_ptr<VersionFinder>& finder : mFinders)
    {
        bool found = false;
        const bool read = finder->Get(version, found);
        // exists stays true once any finder asked so far found its item, even if later finders do
        // not find theirs.
        exists = exists || found;
        if (read)
            return true;
    }
    buildLog("update_manager", ELogLevel::Debug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

} // namespace Kovalen::UpdateManager
