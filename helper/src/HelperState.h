#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** The helper's state folder (--state): root's alone, it records per SKU the installed version
    and the folders it owns, holds the journal of an install in progress, and its lock file keeps
    a second helper away.

    Records and the journal are replaced atomically (written to a temporary file, synced, renamed,
    and the folder synced), so a crash leaves either the old or the new text. Open takes the lock
    (flock) before anything else is done; it is held while the object lives. Callers serialise the
    writes (installs run one at a time); reads are safe from any thread.
*/
class HelperState
{
public:
    struct Product
    {
        std::string version;
        std::vector<std::string> folders;
    };

    /** Opens dir (made with mode 0700 when missing; its parent must exist) and takes its lock.
        Null, with error set to one line, when dir is not a folder of the helper's user that only
        it may use, or when another helper holds the lock.
    */
    static std::unique_ptr<HelperState> Open(const std::string& dir, std::string& error);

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
    HelperState(std::string dir, int dirFd, int productsFd, int lockFd);
    std::string Replace(int folderFd, const std::string& name, const std::string& text);

    const std::string mDir;
    const int mDirFd;
    const int mProductsFd;
    const int mLockFd;
};

} // namespace Kovalen::Helper
