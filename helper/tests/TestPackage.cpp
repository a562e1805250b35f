/*
 * Builds the pieces that tests feed to the installer and then inspect. Write turns a list of
 * ArchiveEntry values into a tar archive with libarchive. Product assembles a well-formed entry
 * list with its "+INSTALL" manifest first. MinisignKey runs the minisign tool through Run to make
 * a key pair, sign files and check signatures, so Make must come before Sign, SignRelease or
 * MinisignAccepts. TreeSnapshot records a directory tree so a test can compare it before and after
 * an operation.
 */
#include "TestPackage.h"

#include <boost/filesystem.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

#include "ChildProcess.h"
#include "TempDir.h"

namespace Kovalen::Test
{

namespace
{

constexpr const char* kMinisign = "/usr/bin/minisign";

} // namespace

int TestPackage::Run(const std::vector<std::string>& arguments)
{
    // The tool's three standard streams all go to /dev/null, so the returned status is all a
    // caller learns.
    return UpdateManager::ChildProcess::RunAndWait(arguments, {"/dev/null", "/dev/null", "/dev/null"});
}

void TestPackage::Write(const boost::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                        const std::string& filter)
{
    // archive_write_free runs on every way out, including the throws below.
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    // Any other filter string, "" included, adds no filter, which gives plain tar.
    if (filter == "gzip")
        archive_write_add_filter_gzip(writer.get());
    else if (filter == "xz")
        archive_write_add_filter_xz(writer.get());
    else if (filter == "zstd")
        archive_write_add_filter_zstd(writer.get());
    if (archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK)
        throw std::runtime_error("cannot write " + file.string());

    for (const ArchiveEntry& item : entries)
    {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        archive_entry_set_uid(entry.get(), item.uid);
        archive_entry_set_gid(entry.get(), item.uid);
        // The mtime is a fixed constant, so archives written from the same entries get the same
        // header times.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.type)
        {
        case ArchiveEntry::Type::File:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The header declares exactly content.size() data bytes, and the write after the
            // header supplies them.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        case ArchiveEntry::Type::Folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ArchiveEntry::Type::Symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            // For a symlink, content is the link target, not data.
            archive_entry_set_symlink(entry.get(), item.content.c_str());
            break;
        case ArchiveEntry::Type::HardLink:
            // A hard link is typed as a regular file with no size, so no data follows; content
            // names the entry it links to.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), item.content.c_str());
            break;
        case ArchiveEntry::Type::CharDevice:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            // The device numbers are fixed at (1, 3), whatever the entry holds.
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        case ArchiveEntry::Type::Fifo:
            archive_entry_set_filetype(entry.get(), AE_IFIFO);
            break;
        }
        // Entries before a failing one are already in the file; the writer is still freed when
        // this throws.
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(std::string("cannot write an entry: ") +
                                     archive_error_string(writer.get()));
        // Only File entries carry data, and an empty file skips the call because its header size
        // is 0.
        if (item.type == ArchiveEntry::Type::File && !item.content.empty())
            archive_write_data(writer.get(), item.content.data(), item.content.size());
    }
    // Closing flushes the compression filter, so a failure here can leave a truncated archive.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        throw std::runtime_error("cannot finish " + file.string());
}

std::vector<ArchiveEntry> TestPackage::Product(const std::vector<std::string>& folders,
                                               const std::vector<std::pair<std::string, std::string>>& files)
{
    std::string manifest;
    // Each folder ends with a newline: {"opt/A", "opt/B"} gives "opt/A\nopt/B\n", and no folders
    // give an empty manifest.
    for (const std::string& folder : folders)
        manifest += folder + "\n";
    std::vector<ArchiveEntry> entries = {{"+INSTALL", ArchiveEntry::Type::File, manifest}};
    for (const auto& [name, content] : files)
        entries.push_back({name, ArchiveEntry::Type::File, content});
    return entries;
}

MinisignKey MinisignKey::Make(const boost::filesystem::path& dir, const std::string& name)
{
    // For dir "d" and name "maker", the key pair is "d/maker.pub" and "d/maker.key".
    MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
    if (TestPackage::Run(
            {kMinisign, "-G", "-W", "-f", "-p", key.publicKey.string(), "-s", key.secretKey.string()}) != 0)
        throw std::runtime_error("minisign -G failed");
    return key;
}

void MinisignKey::Sign(const boost::filesystem::path& file, const std::vector<std::string>& extra) const
{
    // The extra arguments go after -m, so a caller can add "-t", TEXT or "-l".
    std::vector<std::string> arguments = {kMinisign, "-S", "-s", secretKey.string(), "-m", file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (TestPackage::Run(arguments) != 0)
        throw std::runtime_error("minisign -S failed for " + file.string());
}

void MinisignKey::SignRelease(const boost::filesystem::path& file, const std::string& sku,
                              const std::string& version, const std::string& extraPairs) const
{
    // For sku "P", version "2.0", a 1024-byte file and extraPairs "a=b", the comment is "sku=P
    // version=2.0 size=1024 a=b". The size is read before signing, and file_size throws for a
    // missing file.
    const std::string comment = "sku=" + sku + " version=" + version +
                                " size=" + std::to_string(boost::filesystem::file_size(file)) +
                                (extraPairs.empty() ? "" : " " + extraPairs);
    Sign(file, {"-t", comment});
}

bool MinisignKey::MinisignAccepts(const boost::filesystem::path& file) const
{
    // A nonzero exit means either a rejected signature or a failed tool run; both give false.
    return TestPackage::Run({kMinisign, "-V", "-q", "-p", publicKey.string(), "-m", file.string()}) == 0;
}

std::map<std::string, std::string> TreeSnapshot(const boost::filesystem::path& root)
{
    namespace fs = boost::filesystem;
    std::map<std::string, std::string> snapshot;
    // Root itself is not listed, only what lies below it.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    {
        struct stat status
        {
        };
        ::lstat(it->path().c_str(), &status);
        // The inode number makes a file replaced by a new one with the same bytes show as changed.
        std::string description = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + " " +
                                  std::to_string(status.st_ino) + " ";
        if (S_ISREG(status.st_mode))
            description += ReadFile(it->path());
        else if (S_ISLNK(status.st_mode))
            description += fs::read_symlink(it->path()).string();
        // Keys are paths relative to root, so snapshots of different roots compare by their
        // layout.
        snapshot[fs::relative(it->path(), root).string()] = description;
    }
    return snapshot;
}

} // namespace Kovalen::Test
