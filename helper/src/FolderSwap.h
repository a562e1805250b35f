#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** The plan of one install's moves. Written and synced to the state folder before the first move
    and removed once the install is recorded, so that a helper that stops half-way can, at its next
    start, tell which moves were made (by the inode of each new tree) and undo them, or finish the
    install when every move was made.
*/
struct SwapJournal
{
    struct Move
    {
        std::string folder;       // relative to the root
        bool existed = false;     // an old version was there to keep aside
        std::uint64_t device = 0; // the new tree, staged at staging/i
        std::uint64_t inode = 0;
    };

    std::string staging; // the staging folder's name, directly under the root
    std::string sku;
    std::string version;
    std::vector<std::string> parents; // folders made for the moves, in the order they are made
    std::vector<Move> moves;
    std::vector<std::string> drops; // folders the product no longer owns, moved to staging/drop-j

    std::string Text() const;
    static bool Parse(const std::string& text, SwapJournal& journal);
};

/** Puts unpacked folders in place under the install root as one step that can be undone, even
    after a crash.

    Each owned folder is replaced whole: the new tree and the old folder trade places in one
    rename (RENAME_EXCHANGE; two renames where the filesystem lacks it), so the old version is
    kept aside in the staging folder until the install is recorded, and put back when any move
    fails. Folders the product no longer owns are moved aside as well. Every step goes through
    descriptors opened from the root's without following links, never through a path the kernel
    resolves again; missing parents are created (and removed again on failure); existing ones
    are never replaced, and must be folders of the helper's user that no one else may write to,
    since someone who could would choose where the helper's renames go. Nothing else under the
    root is touched. Single use; one thread.
*/
class FolderSwap
{
public:
    /** rootFd: the install root (borrowed); rootShown: its path for messages. The journal's
        staging folder lies directly under the root and holds the new tree of move i at "i".
    */
    FolderSwap(int rootFd, std::string rootShown);

    /** Test seam: called before move i (then drop i - moves) and once more, with the number of
        moves and drops, after the last; returning false makes that step fail.
    */
    void SetBeforeMove(std::function<bool(std::size_t)> hook) { mBeforeMove = std::move(hook); }

    /** Completes journal (inodes, parents, drops that exist), syncs the staged tree, hands the
        journal to writeJournal (which must make it durable; an error there stops everything),
        then makes every move. Empty on success (the old versions then lie in the staging
        folder). Otherwise everything is rolled back and the result says what failed; when the
        rollback fails too, rollbackFailed is set and the result says so.
    */
    std::string Apply(SwapJournal& journal,
                      const std::function<std::string(const SwapJournal&)>& writeJournal,
                      bool& rollbackFailed);

    /** Undoes whatever moves of journal were made. Empty on success, else one line. */
    static std::string RollBack(int rootFd, const std::string& rootShown, const SwapJournal& journal);

    /** True when every move and drop of journal was made. */
    static bool AllDone(int rootFd, const SwapJournal& journal);

private:
    std::string MoveOne(int stagingFd, std::size_t index, const SwapJournal::Move& move);
    std::string DropOne(int stagingFd, std::size_t index, const std::string& folder);

    const int mRootFd;
    const std::string mRootShown;
    std::function<bool(std::size_t)> mBeforeMove;
};

} // namespace Kovalen::Helper
