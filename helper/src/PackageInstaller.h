#pragma once

#include <functional>
#include <string>

namespace Kovalen::Helper
{

/** Installs a verified package under the install root, all or nothing.

    Unpacks into a private staging folder directly under the root (so on the same filesystem as
    the owned folders, in the common case, and renames can move whole trees), then has FolderSwap
    put the owned folders in place, and finally removes the staging folder with the old versions.
    A failure at any step leaves the previous version whole. Callers serialise installs (two at
    once could interleave their moves). Blocks; any thread.
*/
class PackageInstaller
{
public:
    /** Prefix of the staging folders under the root. */
    static constexpr const char* kStagingPrefix = ".updater-helper-";

    /** root: an existing folder, given without trailing slash ("" stands for "/"). */
    explicit PackageInstaller(std::string root);

    /** Installs the package read from packageFd. Empty on success, else one line. */
    std::string Install(int packageFd);

    /** Test seam, handed to FolderSwap::SetBeforeMove. */
    void SetBeforeMove(std::function<bool(std::size_t)> hook) { mBeforeMove = std::move(hook); }

    /** Removes staging folders that a helper stopped half-way left under root. */
    static void RemoveLeftovers(const std::string& root);

private:
    const std::string mRoot;
    std::function<bool(std::size_t)> mBeforeMove;
};

} // namespace Kovalen::Helper
