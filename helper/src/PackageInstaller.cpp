/*
 * Installs a package by unpacking it into a fresh staging folder under the root, letting
 * FolderSwap move the manifest's folders into place, recording the SKU in HelperState and then
 * deleting the staging folder. The approve callback decides which folders the package may own and
 * fills the journal with the folders to drop. While a journal exists Install refuses; Recover
 * either records a finished swap or rolls it back, then clears the journal and stray staging
 * folders.
 */
#include "PackageInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "ArchiveUnpacker.h"
#include "FolderRules.h"
#include "FolderSwap.h"
#include "HelperLog.h"
#include "HelperState.h"
#include "InstallManifest.h"

namespace Kovalen::Helper
{

namespace
{

void RemoveTree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string Shown(const std::string& root)
{
    return root.empty() ? std::string("/") : root;
}

// A staging folder under the root, made private to the helper: its name, or empty with error set.
std::string MakeStagingFolder(int rootFd, const std::string& root, std::string& error)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Six characters are drawn from the 62 in kLetters (the size minus one leaves out the
    // terminating NUL); mkdirat with 0700 both claims the name and keeps it private. Only EEXIST
    // retries, up to 100 times; any other error, or a hundredth collision, ends with errno
    // describing the last attempt.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::string name = PackageInstaller::kStagingPrefix;
        for (int i = 0; i < 6; ++i)
            name += kLetters[randombytes_uniform(sizeof(kLetters) - 1)];
        if (::mkdirat(rootFd, name.c_str(), 0700) == 0)
            return name;
        if (errno != EEXIST)
            break;
    }
    error = "cannot make a staging folder in " + Shown(root) + ": " + std::strerror(errno);
    return {};
}

} // namespace

PackageInstaller::PackageInstaller(std::string root, HelperState& state, std::vector<std::string> reserved)
    : mRoot(std::move(root)), mState(state), mReserved(std::move(reserved))
{
}

std::string PackageInstaller::RelativeTo(const std::string& root, const std::string& folder)
{
    // For the filesystem root, an absolute folder other than "/" loses its leading slash: "/usr"
    // gives "usr", "/" gives empty.
    if (root.empty())
        return folder.size() > 1 && folder.front() == '/' ? folder.substr(1) : std::string();
    // The separator check keeps siblings out: with root "/opt", "/opt/app" gives "app", "/optx"
    // gives empty and "/opt" itself gives ".".
    if (folder.size() > root.size() + 1 && folder.compare(0, root.size(), root) == 0 &&
        folder[root.size()] == '/')
        return folder.substr(root.size() + 1);
    return folder == root ? std::string(".") : std::string();
}

std::string PackageInstaller::Install(int packageFd, const PackageFacts& facts,
                                      const std::vector<std::string>& keyFolders)
{
    std::string journalText;
    // A journal still present means an earlier swap could not be undone; every install is refused
    // until it is gone, so the old version it names stays untouched.
    if (mState.ReadJournal(journalText))
        return "refused: an earlier install could not be undone; its journal in " + mState.Dir() +
               " and the staging folder it names hold the old version (see the helper's log)";
    std::map<std::string, HelperState::Product> products;
    std::string error;
    if (!mState.Products(products, error))
        return error;
    const auto recorded = products.find(facts.sku);
    // Only an older version is refused; the same version passes, so a package can be installed
    // again. A SKU with no record has no previous folders.
    if (recorded != products.end() &&
        PackageFacts::VersionNumber(facts.version) < PackageFacts::VersionNumber(recorded->second.version))
        return "refused: " + facts.sku + " " + facts.version + " is older than the installed version " +
               recorded->second.version;
    const std::vector<std::string> previous =
        recorded != products.end() ? recorded->second.folders : std::vector<std::string>();

    // O_NOFOLLOW makes the open fail when the root itself is a symlink; MakeStagingFolder and
    // FolderSwap work relative to this descriptor, which RootCloser closes on each return.
    const int rootFd = ::open(Shown(mRoot).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0)
        return "cannot open the install root " + Shown(mRoot) + ": " + std::strerror(errno);
    struct RootCloser
    {
        int fd;
        ~RootCloser() { ::close(fd); }
    } rootCloser{rootFd};

    SwapJournal journal;
    journal.staging = MakeStagingFolder(rootFd, mRoot, error);
    if (journal.staging.empty())
        return error;
    const std::string stagingDir = mRoot + "/" + journal.staging;
    journal.sku = facts.sku;
    journal.version = facts.version;

    // Called by ArchiveUnpacker with the package's manifest; a non-empty string refuses the
    // install. Besides the key and reserved folder rules, it refuses any nesting, either way, with
    // folders recorded for other SKUs, and sorts this SKU's previous folders into replaced and
    // dropped.
    const auto approve = [&](const InstallManifest& manifest) -> std::string
    {
        const std::vector<std::string>& folders = manifest.Folders();
        std::string refusal = FolderRules::Check(folders, keyFolders, mReserved);
        if (!refusal.empty())
            return refusal;
        for (const auto& [sku, product] : products)
        {
            if (sku == facts.sku)
                continue;
            for (const std::string& theirs : product.folders)
            {
                for (const std::string& folder : folders)
                {
                    if (FolderRules::IsWithin(folder, theirs) || FolderRules::IsWithin(theirs, folder))
                        return "refused: the package owns \"" + folder + "\", but \"" + theirs +
                               "\" belongs to the product " + sku;
                }
            }
        }
        // Example: previous "opt/a/bin" with new "opt/a" is replaced by the new tree; previous
        // "opt/a" with new "opt/a/bin" is refused; previous "opt/b" with new "opt/a" goes to
        // journal.drops.
        for (const std::string& old : previous)
        {
            bool kept = false;
            for (const std::string& folder : folders)
            {
                if (FolderRules::IsWithin(old, folder))
                    kept = true; // replaced with the folder that holds it
                else if (FolderRules::IsWithin(folder, old))
                    return "refused: the package owns \"" + folder + "\" inside \"" + old +
                           "\", which its product owned before and no longer names";
            }
            if (!kept)
                journal.drops.push_back(old);
        }
        return {};
    };

    InstallManifest manifest;
    error = ArchiveUnpacker::Unpack(packageFd, stagingDir, manifest, approve, mLimits);
    bool rollbackFailed = false;
    if (error.empty())
    {
        // The copy has served: emptied, its pages are dropped instead of being written out by the
        // sync of the unpacked tree, which would otherwise write the package twice.
        if (mDiscardPackage && ::ftruncate(packageFd, 0) != 0)
            HelperLog::Line("cannot empty the package copy: ", std::strerror(errno));
        // Each manifest folder becomes one move, in manifest order, so the journal describes the
        // whole swap before Apply starts.
        for (const std::string& folder : manifest.Folders())
            journal.moves.push_back({folder});
        FolderSwap swap(rootFd, Shown(mRoot));
        swap.SetBeforeMove(mBeforeMove);
        error = swap.Apply(
            journal,
            [this](const SwapJournal& plan) -> std::string
            {
                // The last point where a stop leaves the old version without a move to undo.
                pollfd stop{mLimits.stopFd, POLLIN, 0};
                if (mLimits.stopFd >= 0 && ::poll(&stop, 1, 0) > 0)
                    return ArchiveUnpacker::kStopped;
                // Writing the journal here, before any move, is what lets Recover finish or undo a
                // swap this process does not complete.
                return mState.WriteJournal(plan.Text());
            },
            rollbackFailed);
        if (error.empty())
        {
            // Record runs only after every move succeeded; when it fails the moves are undone, so
            // the recorded state and the folders on disk keep agreeing.
            error = mState.Record(facts.sku, {facts.version, manifest.Folders()});
            if (!error.empty())
            {
                const std::string rollback = FolderSwap::RollBack(rootFd, Shown(mRoot), journal);
                rollbackFailed = !rollback.empty();
                if (rollbackFailed)
                    error += "; the rollback failed too: " + rollback;
            }
        }
    }
    // After a failed undo the journal and the staging folder are kept: the staging folder holds
    // the old version and the journal keeps later installs refused.
    if (rollbackFailed)
    {
        HelperLog::Line("ROLLBACK FAILED for ", facts.sku, " ", facts.version, ": ",
                        HelperLog::OneLine(error), "; the old version is kept in ", stagingDir,
                        " and the journal in ", mState.Dir());
        return error;
    }
    // Reached on success and on each failure that was undone or came before any move; a journal
    // removal error is reported only when the install itself succeeded.
    const std::string journalError = mState.RemoveJournal();
    RemoveTree(stagingDir); // the unpacked tree after a failure, the old versions after success
    return error.empty() ? journalError : error;
}

std::string PackageInstaller::Recover(const std::string& root, HelperState& state)
{
    std::string text;
    if (state.ReadJournal(text))
    {
        SwapJournal journal;
        if (!SwapJournal::Parse(text, journal))
        {
            // Never written whole: it is replaced atomically, so this is damage, not a crash.
            const std::string error = "the journal in " + state.Dir() + " is damaged; nothing was undone";
            HelperLog::Line(error);
            return error;
        }
        const int rootFd = ::open(Shown(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (rootFd < 0)
            return "cannot open the install root " + Shown(root) + ": " + std::strerror(errno);
        std::string error;
        // When every move of the journal is already in place the install is completed by recording
        // it; otherwise whatever moved is rolled back.
        if (FolderSwap::AllDone(rootFd, journal))
        {
            std::vector<std::string> folders;
            for (const SwapJournal::Move& move : journal.moves)
                folders.push_back(move.folder);
            error = state.Record(journal.sku, {journal.version, folders});
            if (error.empty())
                HelperLog::Line("finished the install of ", journal.sku, " ", journal.version,
                                " that a stopped helper left with every folder in place");
        }
        else
        {
            error = FolderSwap::RollBack(rootFd, Shown(root), journal);
            if (error.empty())
                HelperLog::Line("rolled back the install of ", journal.sku, " ", journal.version,
                                " that a stopped helper left unfinished");
        }
        ::close(rootFd);
        // Returning here skips RemoveLeftovers, so the staging folder holding the old version
        // survives along with the journal.
        if (!error.empty())
        {
            HelperLog::Line("ROLLBACK FAILED for the unfinished install of ", journal.sku, " ",
                            journal.version, ": ", HelperLog::OneLine(error), "; the old version is kept in ",
                            root, "/", journal.staging, " and the journal in ", state.Dir());
            return error;
        }
        error = state.RemoveJournal();
        if (!error.empty())
            return error;
    }
    RemoveLeftovers(root);
    return {};
}

void PackageInstaller::RemoveLeftovers(const std::string& root)
{
    const std::string folder = root.empty() ? "/" : root;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> leftovers;
    const std::size_t prefixLength = std::strlen(kStagingPrefix);
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat status
        {
        };
        // Only the exact shape MakeStagingFolder creates matches, the prefix plus six characters,
        // and it must be a real directory (a symlink is not followed) owned by the effective uid,
        // so a look-alike made by another user is left alone.
        if (name.compare(0, prefixLength, kStagingPrefix) == 0 && name.size() == prefixLength + 6 &&
            ::fstatat(::dirfd(dir), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode) && status.st_uid == ::geteuid())
            leftovers.push_back(root + "/" + name);
    }
    ::closedir(dir);
    // Names are collected first and removed after closedir, so nothing is deleted while the
    // directory is still being read; with root "" a path reads "/.updater-helper-" plus six
    // characters.
    for (const std::string& path : leftovers)
    {
        HelperLog::Line("removing ", path, ", left by an install that did not finish");
        RemoveTree(path);
    }
}

} // namespace Kovalen::Helper
