#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VersionFinder.h"

namespace Kovalen::UpdateManager
{

/** The finders of one product, asked in rule order until one reads a version. Owns its finders;
    held by the Scanner and used on the update manager's thread.
*/
class VersionFinderSet : public VersionFinder
{
public:
    VersionFinderSet() = default;
    VersionFinderSet(VersionFinderSet&&) = default;
    VersionFinderSet& operator=(VersionFinderSet&&) = default;

    /** Appends a finder; a null one is ignored. */
    void Add(std::unique_ptr<VersionFinder> finder);

    std::size_t Size() const { return mFinders.size(); }

    /** Starts with version "unknown" and exists false; exists becomes true when any finder found
        its item. Returns true as soon as one finder read a version.
    */
    bool Get(std::string& version, bool& exists) const override;

private:
    std::vector<std::unique_ptr<VersionFinder>> mFinders;
};

} // namespace Kovalen::UpdateManager
