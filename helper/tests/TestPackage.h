#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Kovalen::Test
{

/** One entry of a test archive, of any kind a hostile package might hold. */
struct ArchiveEntry
{
    enum class Type
    {
        File,
        Folder,
        Symlink,
        HardLink,
        CharDevice,
        Fifo
    };

    ArchiveEntry(std::string entryName, Type entryType = Type::File, std::string entryContent = {},
                 mode_t entryMode = 0644, uid_t entryUid = 0)
        : name(std::move(entryName))
        , type(entryType)
        , content(std::move(entryContent))
        , mode(entryMode)
        , uid(entryUid)
    {
    }

    std::string name;
    Type type;
    std::string content; // a file's bytes, or a link's target
    mode_t mode;
    uid_t uid;
};

/** Test packages: tar archives written with libarchive, signed with the real minisign tool.

        const MinisignKey key = MinisignKey::Make(dir.Path(), "maker");
        TestPackage::Write(dir / "Product.pkg", {{"+INSTALL", ..., "opt/Kovalen/Product\n"}, ...});
        key.Sign(dir / "Product.pkg");

    Throws std::runtime_error when a file cannot be written or a tool fails. Any thread.
*/
class TestPackage
{
public:
    /** Writes the entries in order; filter: "" (plain tar), "gzip", "xz" or "zstd". */
    static void Write(const boost::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                      const std::string& filter = "");

    /** The entries of a well-formed package: the manifest naming folders, then files
        (name, content) below them.
    */
    static std::vector<ArchiveEntry> Product(const std::vector<std::string>& folders,
                                             const std::vector<std::pair<std::string, std::string>>& files);

    /** Runs a tool without a shell, its streams on /dev/null; 0 when it ran and succeeded. */
    static int Run(const std::vector<std::string>& arguments);
};

/** A minisign key pair made with `minisign -G -W` (no password). */
struct MinisignKey
{
    boost::filesystem::path publicKey;
    boost::filesystem::path secretKey;

    /** Makes dir/name.pub and dir/name.key. */
    static MinisignKey Make(const boost::filesystem::path& dir, const std::string& name);

    /** Writes file.minisig; extra arguments go to minisign (for example "-l", or "-t", TEXT). */
    void Sign(const boost::filesystem::path& file, const std::vector<std::string>& extra = {}) const;

    /** Signs file as updater-release does: its trusted comment names sku, version and the
        file's size (then extra pairs, if any).
    */
    void SignRelease(const boost::filesystem::path& file, const std::string& sku, const std::string& version,
                     const std::string& extraPairs = "") const;

    /** True when `minisign -V` accepts the file with this key. */
    bool MinisignAccepts(const boost::filesystem::path& file) const;
};

/** Everything under root (excluded), by relative path: type, mode, owner and content or link
    target, so that two snapshots differ exactly when something under root changed.
*/
std::map<std::string, std::string> TreeSnapshot(const boost::filesystem::path& root);

} // namespace Kovalen::Test
