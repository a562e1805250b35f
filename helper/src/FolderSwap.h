#pragma once

#include <functional>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** Puts unpacked folders in place under the install root as one step that can be undone.

    Each owned folder is replaced whole: the new tree and the old folder trade places in one
    rename (RENAME_EXCHANGE; two renames where the filesystem lacks it), so the old version
    is kept aside until every folder has moved, and put back, in reverse order, when any move
    fails. Missing parents are created (and removed again on failure); existing ones are never
    replaced, and must be folders that belong to the helper's user and that no one else may write
    to, since someone who could would choose where the helper's renames go. Nothing else under
    the root is touched. Single use; one thread.
*/
class FolderSwap
{
public:
    /** root: the install root; stagingDir: holds the new tree of folder i at stagingDir/i and
        receives the old one there, or at stagingDir/old-i. Both on one filesystem.
    */
    FolderSwap(std::string root, std::string stagingDir);

    /** Test seam: called before folder i moves; returning false makes that move fail. */
    void SetBeforeMove(std::function<bool(std::size_t)> hook) { mBeforeMove = std::move(hook); }

    /** Moves every folder in place. Empty on success (the old versions then lie in the staging
        folder); otherwise everything is as before and the result says what failed.
    */
    std::string Apply(const std::vector<std::string>& folders);

private:
    enum class Move
    {
        Exchanged,  // the new tree and the old folder traded places
        MovedAside, // the old folder went to stagingDir/old-i, then the new tree in place
        Created     // there was no old folder
    };

    std::string PrepareParents(const std::string& folder);
    std::string MoveOne(std::size_t index, const std::string& target);
    void RollBack();

    const std::string mRoot;
    const std::string mStagingDir;
    std::function<bool(std::size_t)> mBeforeMove;
    std::vector<std::string> mCreatedParents;        // in creation order
    std::vector<std::pair<std::size_t, Move>> mDone; // moves made, in order
    std::vector<std::string> mTargets;
};

} // namespace Kovalen::Helper
