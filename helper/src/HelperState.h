#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** The helper's state folder (--state): root's alone, it records per SKU the installed version
    and the folders it owns, holds the journal of an install in progress, and two lock files.

    The service lock ("lock") keeps a second service away: a service takes it in Open and holds
    it while the object lives; the one-shot mode never takes it, so it can run beside a service.
    The install lock ("install-lock") is taken, by service and one-shot alike, around everything
    that changes the install root or the records: an install, the recovery of an unfinished one
    and the removal of staging leftovers. So a one-shot install never runs while the service
    installs, and neither cleans away the other's staging folder.

    Records and the journal are replaced atomically (written to a temporary file, synced, renamed,
    and the folder synced), so a crash leaves either the old or the new text. Writes are made
    under the install lock, by one thread of the process at a time (the install lock is per open
    file, so threads of one process serialise among themselves); reads are safe from any thread.
*/
class HelperState
{
public:
    struct Product
    {
        std::string version;
        std::vector<std::string> folders;
    };

    enum class Role
    {
        Service, // takes the service lock; refused while another service holds it
        OneShot  // leaves the service lock alone
    };

    /** How long an install waits for another process's install to end. */
    static constexpr std::chrono::minutes kInstallLockWait{10};

    /** Opens dir (made with mode 0700 when missing; its parent must exist) and, for a service,
        takes its service lock. Null, with error set to one line, when dir is not a folder of the
        helper's user that only it may use, or when another service holds the lock.
    */
    static std::unique_ptr<HelperState> Open(const std::string& dir, std::string& error,
                                             Role role = Role::Service);

    /** Takes the install lock, waiting up to limit while another process holds it. Empty once
        held; else one line: the limit passed, or stopFd (or -1) became readable meanwhile.
    */
    std::string LockInstalls(int stopFd, std::chrono::milliseconds limit = kInstallLockWait);

    /** Takes the install lock only when it is free at once. */
    bool TryLockInstalls();

    void UnlockInstalls();

    /** Holds the install lock for a scope (once LockInstalls or TryLockInstalls succeeded). */
    class InstallLockHold
    {
    public:
        explicit InstallLockHold(HelperState& state) : mState(state) {}
        ~InstallLockHold() { mState.UnlockInstalls(); }
        InstallLockHold(const InstallLockHold&) = delete;
        InstallLockHold& operator=(const InstallLockHold&) = delete;

    private:
        HelperState& mState;
    };

    ~HelperState();
    HelperState(const HelperState&) = delete;
    HelperState& operator=(const HelperState&) = delete;

    const std::string& Dir() const { return mDir; }

    /** Every recorded product by SKU; false, with error set, when a record cannot be read. */
    bool Products(std::map<std::string, Product>& products, std::string& error) const;

    /** Records sku's installed version and folders. Empty on success, else one line. */
    std::string Record(const std::string& sku, const Product& product);

    /** The journal of the install in progress; false when there is none. */
    bool ReadJournal(std::string& text) const;
    std::string WriteJournal(const std::string& text);
    std::string RemoveJournal();

private:
    HelperState(std::string dir, int dirFd, int productsFd, int lockFd, int installLockFd);
    std::string Replace(int folderFd, const std::string& name, const std::string& text);

    const std::string mDir;
    const int mDirFd;
    const int mProductsFd;
    const int mLockFd;        // the service lock file, held by a service; -1 in a one-shot process
    const int mInstallLockFd; // the install lock file, locked only during a transaction
};

} // namespace Kovalen::Helper
