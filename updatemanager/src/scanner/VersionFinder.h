#pragma once

#include <string>

namespace Kovalen::UpdateManager
{

/** One rule of the scanner definition: tells whether the item it names is on this machine and
    which version it has. Owned by the scanner's VersionFinderSet; used on the update manager's
    thread. Get may block on the file system; it never throws.
*/
class VersionFinder
{
public:
    VersionFinder() = default;
    virtual ~VersionFinder() = default;

    VersionFinder(const VersionFinder&) = delete;
    VersionFinder& operator=(const VersionFinder&) = delete;

    /** Returns true when a version was read into version. exists tells whether the item was found
        at all: it may be true while the result is false (an item without a readable version).
    */
    virtual bool Get(std::string& version, bool& exists) const = 0;

protected:
    // Only a set of finders moves, as a whole, into the scanner's map.
    VersionFinder(VersionFinder&&) = default;
    VersionFinder& operator=(VersionFinder&&) = default;
};

} // namespace Kovalen::UpdateManager
