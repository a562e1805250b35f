/*
 * Puts unpacked trees in place under an install root and can undo that work, even from a later
 * process after a crash. Apply first fills in a SwapJournal: the device and inode of each staged
 * tree, whether an old version exists, which parent folders are missing, and which drops exist. It
 * syncs the staged trees and passes the journal to the caller to be made durable. Only then does
 * it make the parents, do the moves and drops, and sync; on any failure it calls RollBack.
 * RollBack and AllDone work from the journal and the disk alone. Every path is walked by
 * OpenParent, one component at a time from the root descriptor.
 */
#include "FolderSwap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Kovalen::Helper
{

namespace
{

// Text writes this as its first line and Parse accepts only this exact first line, so a journal of
// any other format is refused.
constexpr const char* kJournalHeader = "updater-helper journal 1";

// Reads errno at the moment of the call, so callers build the message before any other call (such
// as close or the restoring rename) can change errno.
std::string ErrnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Closes a descriptor when it goes out of scope.
class Fd
{
public:
    // Owns the descriptor it holds; -1 means none.
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes the descriptor held so far before taking the new one.
    Fd& operator=(int fd)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
        return *this;
    }
    int Get() const { return mFd; }

private:
    int mFd;
};

// A folder the helper may rename things in: only its own user can change what lies there.
bool TrustedFolder(int fd)
{
    // Checks through the open descriptor, not a path, so the verdict is about the very folder that
    // was opened. It must be a folder, owned by the effective user, with neither group nor other
    // write bits set.
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Splits on every slash and keeps empty parts: "a/b" gives ["a","b"], "a//b" gives ["a","","b"]
// and "" gives [""]. Because the loop runs while start <= size, the part after the last slash is
// always pushed, so the result is never empty and Leaf's back() has an element.
std::vector<std::string> Components(const std::string& folder)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= folder.size())
    {
        std::size_t slash = folder.find('/', start);
        if (slash == std::string::npos)
            slash = folder.size();
        parts.push_back(folder.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The last component: "opt/app/lib" gives "lib".
std::string Leaf(const std::string& folder)
{
    return Components(folder).back();
}

// For messages only: root "/" with "opt/app" gives "/opt/app"; root "/srv" gives "/srv/opt/app".
std::string Shown(const std::string& rootShown, const std::string& folder)
{
    return (rootShown == "/" ? "" : rootShown) + "/" + folder;
}

// The folder holding folder, reached from the root one part at a time without following links,
// each part checked as TrustedFolder. -1 with error set when a part is untrusted or cannot be
// opened; -1 with error empty and missing set when a part does not exist (create: made, 0755,
// and recorded in created).
int OpenParent(int rootFd, const std::string& rootShown, const std::string& folder, bool create,
               std::vector<std::string>* created, std::string& error, bool* missing = nullptr)
{
    // The outputs are reset first, so a caller can test error.empty() and *missing after any
    // return.
    error.clear();
    if (missing != nullptr)
        *missing = false;
    const std::vector<std::string> parts = Components(folder);
    // Opens "." through rootFd to get a descriptor of its own, so the loop can close each step's
    // descriptor without ever closing the borrowed root. The root itself must pass TrustedFolder
    // too.
    int fd = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        error = ErrnoText("cannot open " + rootShown);
        return -1;
    }
    if (!TrustedFolder(fd))
    {
        ::close(fd);
        error = "refusing to install below " + rootShown +
                ": it must be a folder of the helper's user that no one else may write to";
        return -1;
    }
    std::string path;
    // Opens every part but the last. For "a/b/c" it opens "a", then "a/b", and returns the
    // descriptor of "a/b". For a one-part folder it returns the root's own copy.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    {
        // The relative path reached so far, used in messages and recorded in created.
        path += (path.empty() ? "" : "/") + parts[i];
        // O_NOFOLLOW makes a link fail instead of being followed, and O_DIRECTORY refuses anything
        // that is not a folder, so no component can redirect the walk.
        int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create)
        {
            // The new folder is made with mode 0755 (less the umask). It is then reopened and
            // checked like any existing part.
            if (::mkdirat(fd, parts[i].c_str(), 0755) != 0)
            {
                error = ErrnoText("cannot make the folder " + Shown(rootShown, path));
                ::close(fd);
                return -1;
            }
            if (created != nullptr)
                created->push_back(path);
            // Reopened by name with the same flags rather than assumed to be the folder just made,
            // so whatever now lies there passes the same checks.
            next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // With create false, a missing part is not an error: error stays empty and missing is set.
        // created then receives this part and every later parent in order. For "a/b/c/d" with "a"
        // absent, that is "a", "a/b" and "a/b/c", which is what Apply records as journal parents.
        if (next < 0 && errno == ENOENT && !create)
        {
            ::close(fd);
            if (missing != nullptr)
                *missing = true;
            if (created != nullptr) // the parts still to make, in order
            {
                std::string rest = path;
                created->push_back(rest);
                for (std::size_t k = i + 1; k + 1 < parts.size(); ++k)
                    created->push_back(rest += "/" + parts[k]);
            }
            return -1;
        }
        ::close(fd);
        if (next < 0)
        {
            // A link or a non-folder in the path is reported as such, not as a plain open failure.
            error = errno == ELOOP || errno == ENOTDIR
                        ? "refusing to install below " + Shown(rootShown, path) + ": it is not a folder"
                        : ErrnoText("cannot open " + Shown(rootShown, path));
            return -1;
        }
        fd = next;
        if (!TrustedFolder(fd))
        {
            ::close(fd);
            error = "refusing to install below " + Shown(rootShown, path) +
                    ": it must be a folder of the helper's user that no one else may write to";
            return -1;
        }
    }
    // The caller owns the returned descriptor.
    return fd;
}

// Does not follow links, so a link at name counts as existing. When false, errno from fstatat
// tells why; MoveOne relies on that.
bool Exists(int dirFd, const std::string& name, struct stat* status = nullptr)
{
    struct stat local
    {
    };
    return ::fstatat(dirFd, name.c_str(), status != nullptr ? status : &local, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the entry at the folder's place is the very tree staged for this move, matched by the
// device and inode that Apply recorded. This lets a later run tell whether the move happened. A
// parentFd of -1 gives false.
bool IsNewTree(int parentFd, const SwapJournal::Move& move)
{
    struct stat status
    {
    };
    return parentFd >= 0 && Exists(parentFd, Leaf(move.folder), &status) &&
           static_cast<std::uint64_t>(status.st_dev) == move.device &&
           static_cast<std::uint64_t>(status.st_ino) == move.inode;
}

// Only 1 to 20 decimal digits: no sign, no spaces, no empty value.
bool ParseNumber(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return false;
    value = std::stoull(text);
    return true;
}

} // namespace

// One field per line, with "end" last. Parse refuses a journal without "end", so a write cut short
// is detected. A move looks like "move replace 2049 131 opt/app".
std::string SwapJournal::Text() const
{
    std::string text = std::string(kJournalHeader) + "\n";
    text += "staging " + staging + "\nsku " + sku + "\nversion " + version + "\n";
    for (const std::string& parent : parents)
        text += "parent " + parent + "\n";
    for (const Move& move : moves)
        text += "move " + std::string(move.existed ? "replace " : "create ") + std::to_string(move.device) +
                " " + std::to_string(move.inode) + " " + move.folder + "\n";
    for (const std::string& drop : drops)
        text += "drop " + drop + "\n";
    return text + "end\n";
}

// Builds into a local copy and assigns journal only at the end, so a refused text leaves journal
// unchanged.
bool SwapJournal::Parse(const std::string& text, SwapJournal& journal)
{
    SwapJournal parsed;
    std::size_t start = 0;
    bool header = false, end = false;
    while (start < text.size())
    {
        std::size_t stop = text.find('\n', start);
        // A last line without a line end means the text was cut short.
        if (stop == std::string::npos)
            return false; // cut short
        const std::string line = text.substr(start, stop - start);
        start = stop + 1;
        // The key runs to the first space and the value is the rest, so values may contain spaces.
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        // The first line must be the header itself; any line after "end" is refused.
        if (!header)
        {
            if (line != kJournalHeader)
                return false;
            header = true;
        }
        else if (end)
            return false;
        else if (line == "end")
            end = true;
        else if (key == "staging")
            parsed.staging = value;
        else if (key == "sku")
            parsed.sku = value;
        else if (key == "version")
            parsed.version = value;
        else if (key == "parent" && !value.empty())
            parsed.parents.push_back(value);
        else if (key == "drop" && !value.empty())
            parsed.drops.push_back(value);
        else if (key == "move")
        {
            // move replace|create DEVICE INODE FOLDER
            Move move;
            // a, b and c are the first three spaces. The folder is everything after the third, so
            // it may contain spaces: "replace 2049 131 opt/my app" gives kind replace, device
            // 2049, inode 131 and folder "opt/my app".
            std::size_t a = value.find(' ');
            std::size_t b = a == std::string::npos ? a : value.find(' ', a + 1);
            std::size_t c = b == std::string::npos ? b : value.find(' ', b + 1);
            // Needs all three spaces and a non-empty folder after them.
            if (c == std::string::npos || c + 1 >= value.size())
                return false;
            const std::string kind = value.substr(0, a);
            if ((kind != "replace" && kind != "create") ||
                !ParseNumber(value.substr(a + 1, b - a - 1), move.device) ||
                !ParseNumber(value.substr(b + 1, c - b - 1), move.inode))
                return false;
            move.existed = kind == "replace";
            move.folder = value.substr(c + 1);
            parsed.moves.push_back(move);
        }
        else
            return false;
    }
    // Unknown keys have already been refused. The staging folder must also be one name with the
    // ".updater-helper-" prefix and no slash, so RollBack's openat stays directly under the root.
    if (!end || parsed.staging.rfind(".updater-helper-", 0) != 0 ||
        parsed.staging.find('/') != std::string::npos)
        return false;
    journal = std::move(parsed);
    return true;
}

// rootFd is borrowed: it is never closed here and must outlive this object.
FolderSwap::FolderSwap(int rootFd, std::string rootShown) : mRootFd(rootFd), mRootShown(std::move(rootShown))
{
}

// The new tree for move index waits at staging/"index". How it goes in depends on whether the
// target exists and whether the filesystem can exchange.
std::string FolderSwap::MoveOne(int stagingFd, std::size_t index, const SwapJournal::Move& move)
{
    const std::string target = Shown(mRootShown, move.folder);
    // A refusing test hook fails the step before anything is touched.
    if (mBeforeMove && !mBeforeMove(index))
        return "cannot move " + target + " into place (test)";
    std::string error;
    // No creation here: Apply made the parents earlier, so a missing one means it vanished since.
    Fd parent(OpenParent(mRootFd, mRootShown, move.folder, false, nullptr, error));
    if (parent.Get() < 0)
        return error.empty() ? "cannot move " + target + " into place: its parent is gone" : error;
    const std::string fresh = std::to_string(index);
    const std::string leaf = Leaf(move.folder);

    // An absent target gets a plain rename. RENAME_NOREPLACE makes it fail rather than overwrite
    // something that appeared in the meantime.
    if (!Exists(parent.Get(), leaf))
    {
        // Exists also fails for reasons other than absence; those stop the move.
        if (errno != ENOENT)
            return ErrnoText("cannot look at " + target);
        if (::renameat2(stagingFd, fresh.c_str(), parent.Get(), leaf.c_str(), RENAME_NOREPLACE) != 0)
            return ErrnoText("cannot move " + target + " into place");
        return {};
    }
    // One atomic exchange. The old version lands at staging/"index", where the new tree was, which
    // is the layout RollBack's exchange-back case expects.
    if (::renameat2(stagingFd, fresh.c_str(), parent.Get(), leaf.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    // EINVAL or ENOSYS means the filesystem cannot exchange, so the code falls back to two
    // renames. Any other error is final.
    if (errno != EINVAL && errno != ENOSYS)
    {
        if (errno == EXDEV)
            return "cannot move " + target + " into place: it is on another filesystem than the install root";
        return ErrnoText("cannot move " + target + " into place");
    }

    // The filesystem cannot exchange: old aside first, then the new one in.
    const std::string aside = "old-" + fresh;
    // Between these two renames the target is absent and the old tree sits at staging/"old-index".
    // RollBack handles a stop at that point with its second branch.
    if (::renameat(parent.Get(), leaf.c_str(), stagingFd, aside.c_str()) != 0)
        return ErrnoText("cannot move the old " + target + " aside");
    // If the new tree cannot go in, the old one is put back as a best effort. The first error is
    // returned whatever that rename does.
    if (::renameat(stagingFd, fresh.c_str(), parent.Get(), leaf.c_str()) != 0)
    {
        std::string error2 = ErrnoText("cannot move " + target + " into place");
        ::renameat(stagingFd, aside.c_str(), parent.Get(), leaf.c_str());
        return error2;
    }
    return {};
}

// Moves the folder aside to staging/"drop-index" rather than deleting it, so RollBack can return
// it.
std::string FolderSwap::DropOne(int stagingFd, std::size_t index, const std::string& folder)
{
    const std::string target = Shown(mRootShown, folder);
    std::string error;
    Fd parent(OpenParent(mRootFd, mRootShown, folder, false, nullptr, error));
    // A missing parent with no error means the folder is already gone, which counts as success.
    if (parent.Get() < 0)
        return error.empty() ? std::string() : error; // gone already
    const std::string aside = "drop-" + std::to_string(index);
    // ENOENT is accepted for the same reason: there is nothing left to remove.
    if (::renameat(parent.Get(), Leaf(folder).c_str(), stagingFd, aside.c_str()) != 0 && errno != ENOENT)
        return ErrnoText("cannot remove " + target + ", which the product no longer owns");
    return {};
}

std::string FolderSwap::Apply(SwapJournal& journal,
                              const std::function<std::string(const SwapJournal&)>& writeJournal,
                              bool& rollbackFailed)
{
    // Cleared first, so it is false on every early return.
    rollbackFailed = false;
    // The staging folder must be a real folder directly under the root; a link there is refused.
    Fd staging(::openat(mRootFd, journal.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.Get() < 0)
        return ErrnoText("cannot open the staging folder under " + mRootShown);

    // The plan: what is there now decides what the journal must be able to undo.
    journal.parents.clear();
    // For each move, this records the staged tree's identity, whether an old version exists, and
    // which parents are missing. Parents are kept once, in order of first need: moves "a/b/x" and
    // "a/b/y" with "a" absent give "a", "a/b".
    for (std::size_t i = 0; i < journal.moves.size(); ++i)
    {
        SwapJournal::Move& move = journal.moves[i];
        struct stat status
        {
        };
        if (!Exists(staging.Get(), std::to_string(i), &status))
            return ErrnoText("cannot find the unpacked " + move.folder);
        move.device = static_cast<std::uint64_t>(status.st_dev);
        move.inode = static_cast<std::uint64_t>(status.st_ino);
        std::string error;
        bool missing = false;
        std::vector<std::string> toMake;
        Fd parent(OpenParent(mRootFd, mRootShown, move.folder, false, &toMake, error, &missing));
        // Only a refusal stops the plan. A missing parent is expected and leaves error empty.
        if (!error.empty())
            return error;
        // A missing parent (descriptor -1) means no old version.
        move.existed = parent.Get() >= 0 && Exists(parent.Get(), Leaf(move.folder));
        for (const std::string& folder : toMake)
        {
            if (std::find(journal.parents.begin(), journal.parents.end(), folder) == journal.parents.end())
                journal.parents.push_back(folder);
        }
    }
    // Keeps only drops that exist now. The index j used by DropOne and RollBack refers to this
    // filtered list, so it must be the list in the journal that is written.
    std::vector<std::string> drops;
    for (const std::string& folder : journal.drops)
    {
        std::string error;
        Fd parent(OpenParent(mRootFd, mRootShown, folder, false, nullptr, error));
        if (!error.empty())
            return error;
        if (parent.Get() >= 0 && Exists(parent.Get(), Leaf(folder)))
            drops.push_back(folder);
    }
    journal.drops = drops;

    // The new trees reach the disk before anything points at them.
    if (::syncfs(staging.Get()) != 0)
        return ErrnoText("cannot sync the unpacked package");
    // Written only after the staged trees are synced, so a durable journal never names trees that
    // are not on disk. If writing fails, nothing has moved yet and there is nothing to roll back.
    std::string error = writeJournal(journal);
    if (!error.empty())
        return error;

    // Made in journal order. The "/x" leaf makes OpenParent create every part of folder itself,
    // including its last one; "x" is never opened. For "a", "a/b", the first pass makes "a" and
    // the second makes "b". A failure leaves error set, which skips every move and drop and leads
    // to the rollback.
    for (const std::string& folder : journal.parents)
    {
        Fd made(OpenParent(mRootFd, mRootShown, folder + "/x", true, nullptr, error));
        if (made.Get() < 0)
            break;
    }
    // The index of the final hook call, after every move and drop.
    const std::size_t total = journal.moves.size() + journal.drops.size();
    // Stops at the first failed move.
    for (std::size_t i = 0; error.empty() && i < journal.moves.size(); ++i)
        error = MoveOne(staging.Get(), i, journal.moves[i]);
    for (std::size_t j = 0; error.empty() && j < journal.drops.size(); ++j)
    {
        // Drop hook indexes continue after the moves: with 3 moves, drop 0 is step 3.
        if (mBeforeMove && !mBeforeMove(journal.moves.size() + j))
            error = "cannot remove " + Shown(mRootShown, journal.drops[j]) + " (test)";
        else
            error = DropOne(staging.Get(), j, journal.drops[j]);
    }
    if (error.empty() && mBeforeMove && !mBeforeMove(total))
        error = "cannot finish the install (test)";
    if (error.empty())
    {
        // The renames, the folders made for them and the removals reach the disk before the
        // install is recorded as done.
        std::vector<std::string> placed = journal.parents;
        // Every folder whose parent had an entry added, replaced or removed. Syncing each parent
        // folder makes those entry changes durable.
        for (const SwapJournal::Move& move : journal.moves)
            placed.push_back(move.folder);
        placed.insert(placed.end(), journal.drops.begin(), journal.drops.end());
        for (const std::string& folder : placed)
        {
            std::string ignored;
            Fd parent(OpenParent(mRootFd, mRootShown, folder, false, nullptr, ignored));
            // A failure is recorded, but the loop goes on syncing the rest; the last message wins.
            if (parent.Get() < 0 || ::fsync(parent.Get()) != 0)
                error = ErrnoText("cannot sync the folder holding " + Shown(mRootShown, folder));
        }
        // The staging folder received the old trees and the drop-j entries, so it is synced as
        // well.
        if (error.empty() && ::fsync(staging.Get()) != 0)
            error = ErrnoText("cannot sync the staging folder");
    }
    if (error.empty())
        return {};

    // Any failure after the journal was written is undone from the same journal.
    const std::string rollback = RollBack(mRootFd, mRootShown, journal);
    if (rollback.empty())
        return error;
    // The caller gets both messages and the flag.
    rollbackFailed = true;
    return error + "; the rollback failed too: " + rollback;
}

// Undoes in reverse order: drops last to first, then moves last to first, then made parents from
// deepest to shallowest. It does not stop at a failure: it goes on with the rest and collects
// every message.
std::string FolderSwap::RollBack(int rootFd, const std::string& rootShown, const SwapJournal& journal)
{
    std::string failures;
    // Joins failure messages with "; ".
    const auto fail = [&failures](const std::string& what)
    { failures += (failures.empty() ? "" : "; ") + what; };
    Fd staging(::openat(rootFd, journal.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.Get() < 0)
        return ErrnoText("the staging folder " + Shown(rootShown, journal.staging) +
                         " holding the old version is gone");

    // "j-- > 0" runs j from size-1 down to 0 without an unsigned wrap.
    for (std::size_t j = journal.drops.size(); j-- > 0;)
    {
        const std::string& folder = journal.drops[j];
        const std::string aside = "drop-" + std::to_string(j);
        std::string error;
        Fd parent(OpenParent(rootFd, rootShown, folder, false, nullptr, error));
        // No parent, or no drop-j in staging, means this drop was never made.
        if (parent.Get() < 0 || !Exists(staging.Get(), aside))
            continue; // never moved
        // RENAME_NOREPLACE: whatever now occupies the place is not overwritten; the failure is
        // reported instead.
        if (::renameat2(staging.Get(), aside.c_str(), parent.Get(), Leaf(folder).c_str(), RENAME_NOREPLACE) !=
            0)
            fail(ErrnoText("cannot put back " + Shown(rootShown, folder)));
    }
    for (std::size_t i = journal.moves.size(); i-- > 0;)
    {
        const SwapJournal::Move& move = journal.moves[i];
        const std::string fresh = std::to_string(i);
        const std::string aside = "old-" + fresh;
        const std::string leaf = Leaf(move.folder);
        const std::string target = Shown(rootShown, move.folder);
        std::string error;
        Fd parent(OpenParent(rootFd, rootShown, move.folder, false, nullptr, error));
        // A missing parent without an error means it was never made; a refusal is reported.
        if (parent.Get() < 0)
        {
            if (!error.empty())
                fail(error);
            continue; // its parent was never made: nothing moved there
        }
        // The new tree is in place, and the old one is brought back from wherever it lies. After
        // an exchange it is at staging/i, so the two are exchanged back. After two renames it is
        // at old-i, so the new tree goes to i and the old one returns. With no old version, the
        // new tree goes back to i. If an old version existed but is nowhere, ENOENT explains the
        // failure.
        if (IsNewTree(parent.Get(), move))
        {
            bool done = false;
            if (move.existed && Exists(staging.Get(), fresh))
                done = ::renameat2(staging.Get(), fresh.c_str(), parent.Get(), leaf.c_str(),
                                   RENAME_EXCHANGE) == 0;
            else if (move.existed && Exists(staging.Get(), aside))
                done = ::renameat2(parent.Get(), leaf.c_str(), staging.Get(), fresh.c_str(),
                                   RENAME_NOREPLACE) == 0 &&
                       ::renameat2(staging.Get(), aside.c_str(), parent.Get(), leaf.c_str(),
                                   RENAME_NOREPLACE) == 0;
            else if (!move.existed)
                done = ::renameat2(parent.Get(), leaf.c_str(), staging.Get(), fresh.c_str(),
                                   RENAME_NOREPLACE) == 0;
            else
                errno = ENOENT;
            // Only the failed step is reported; the other moves are still undone.
            if (!done)
                fail(ErrnoText("cannot put the old version of " + target + " back"));
        }
        else if (move.existed && !Exists(parent.Get(), leaf) && Exists(staging.Get(), aside))
        {
            // Stopped between the two renames of a filesystem that cannot exchange.
            if (::renameat2(staging.Get(), aside.c_str(), parent.Get(), leaf.c_str(), RENAME_NOREPLACE) != 0)
                fail(ErrnoText("cannot put the old version of " + target + " back"));
        }
        ::fsync(parent.Get());
    }
    // Only folders made for this install, and only while empty: unlinkat refuses anything else.
    for (auto it = journal.parents.rbegin(); it != journal.parents.rend(); ++it)
    {
        std::string error;
        // Reverse order removes "a/b" before "a", so a parent is empty by the time its turn comes.
        Fd parent(OpenParent(rootFd, rootShown, *it, false, nullptr, error));
        if (parent.Get() >= 0)
            ::unlinkat(parent.Get(), Leaf(*it).c_str(), AT_REMOVEDIR);
    }
    // Empty when every put-back worked.
    return failures;
}

// The empty rootShown only affects messages, which are discarded here. A missing parent makes
// IsNewTree false, so the install counts as not done.
bool FolderSwap::AllDone(int rootFd, const SwapJournal& journal)
{
    for (const SwapJournal::Move& move : journal.moves)
    {
        std::string error;
        Fd parent(OpenParent(rootFd, "", move.folder, false, nullptr, error));
        if (!IsNewTree(parent.Get(), move))
            return false;
    }
    for (const std::string& folder : journal.drops)
    {
        std::string error;
        Fd parent(OpenParent(rootFd, "", folder, false, nullptr, error));
        // A drop counts as done only when nothing is left at its place.
        if (parent.Get() >= 0 && Exists(parent.Get(), Leaf(folder)))
            return false;
    }
    return true;
}

} // namespace Kovalen::Helper
