#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ArchiveUnpacker.h"
#include "PackageFacts.h"

namespace Kovalen::Helper
{

class HelperState;

/** Installs a verified package under the install root, all or nothing, and records it.

    Refuses a version older than the one recorded for its SKU (the same one may be installed
    again, as a repair), folders its key may not install into (FolderRules) and folders recorded
    for another SKU. Unpacks into a private staging folder directly under the root (so on the same
    filesystem as the owned folders, in the common case, and renames can move whole trees), has
    FolderSwap put the owned folders in place and move aside those the SKU owned before but no
    longer names, records the SKU's version and folders in the state folder, and finally removes
    the staging folder with the old versions. A journal in the state folder lets the next start
    finish or undo an install the helper did not complete (Recover). A failure at any step leaves
    the previous version whole, and so does a stop before the first move. Callers serialise installs (two at
   once could interleave their moves). Blocks; any thread.
*/
class PackageInstaller
{
public:
    /** Prefix of the staging folders under the root. */
    static constexpr const char* kStagingPrefix = ".updater-helper-";

    /** root: an existing folder, given without trailing slash ("" stands for "/"); reserved:
        folders of the helper relative to the root (its key and state folders), which no package
        may own, contain or lie in.
    */
    PackageInstaller(std::string root, HelperState& state, std::vector<std::string> reserved = {});

    /** Installs the package read from packageFd, whose signature said facts and was made with a
        key allowing keyFolders. Empty on success, else one line.
    */
    std::string Install(int packageFd, const PackageFacts& facts, const std::vector<std::string>& keyFolders);

    /** Has Install empty the package file once it is unpacked (the helper's own copy). */
    void SetDiscardPackage(bool discard) { mDiscardPackage = discard; }

    /** What the unpack may take. A stop (limits.stopFd readable) seen before the first move
        leaves the old version in place; once moves began, they are finished first.
    */
    void SetLimits(ArchiveUnpacker::Limits limits) { mLimits = std::move(limits); }

    /** Test seam, handed to FolderSwap::SetBeforeMove. */
    void SetBeforeMove(std::function<bool(std::size_t)> hook) { mBeforeMove = std::move(hook); }

    /** At start-up: finishes the install the journal records when every move was made, else
        undoes it; then removes staging folders that a helper stopped half-way left under root.
        Empty on success; else one line, and the journal and the staging folder it names are kept
        (they hold the old version), so that installs stay refused until it is resolved.
    */
    static std::string Recover(const std::string& root, HelperState& state);

    /** Removes staging folders that a helper stopped half-way left under root. */
    static void RemoveLeftovers(const std::string& root);

    /** The folder relative to root when it lies inside root ("" stands for "/"), else empty. */
    static std::string RelativeTo(const std::string& root, const std::string& folder);

private:
    const std::string mRoot;
    HelperState& mState;
    const std::vector<std::string> mReserved;
    std::function<bool(std::size_t)> mBeforeMove;
    ArchiveUnpacker::Limits mLimits;
    bool mDiscardPackage = false;
};

} // namespace Kovalen::Helper
