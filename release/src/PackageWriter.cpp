/*
 * Builds the install package as an uncompressed restricted-pax tar through libarchive. Write
 * drives one Packer: the manifest first, then a recursive walk of the files folder under the
 * install folder's name, then Finish, which closes the archive and checks its size on disk. Every
 * header passes WriteHeader, which keeps the header count and content bytes within the install
 * helper's limits. Every entry is made by NewEntry, with root owners and one fixed modification
 * time. The Packer owns the libarchive handle, which its unique_ptr frees if an exception ends the
 * walk early.
 */
#include "PackageWriter.h"

#include <boost/filesystem/operations.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ArchiveUnpacker.h"
#include "FileDescriptor.h"
#include "Interruption.h"
#include "PeerFileReader.h"
#include "ReleaseError.h"
#include "ReleaseRules.h"

namespace fs = boost::filesystem;

namespace Kovalen::Release
{

namespace
{

// 65536 bytes copied from a file per read.
constexpr std::size_t kCopyBufferSize = 1 << 16;

struct ArchiveCloser
{
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryFreer
{
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFreer>;

std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// A link stays inside the owned folder when it is relative, its ".." parts all come first (a ".."
// after another part could climb back out through a link it passes), and they climb no higher
// than the folder the link lies in: depth is the number of folders between the owned folder and it.
bool LinkStaysInside(const std::string& target, std::size_t depth)
{
    // An empty target or an absolute one is refused at once.
    if (target.empty() || target.front() == '/')
        return false;
    std::size_t climbs = 0;
    bool descended = false;
    std::string::size_type start = 0;
    // <= makes the loop also look at the part after the last slash, even when it is empty, as in
    // "a/".
    while (start <= target.size())
    {
        std::string::size_type end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string part = target.substr(start, end - start);
        // A ".." after a named part is refused outright, so "a/../b" fails even though it would
        // resolve inside.
        if (part == "..")
        {
            if (descended)
                return false;
            ++climbs;
        }
        else if (!part.empty() && part != ".")
        {
            // Empty parts from doubled slashes and "." neither climb nor descend.
            descended = true;
        }
        start = end + 1;
    }
    // Example: a link at install/a/b/link has depth 2. The target "../../c" climbs 2 and passes;
    // "../../../c" climbs 3 and is refused. A link in the top folder has depth 0 and may not climb
    // at all.
    return climbs <= depth;
}

class Packer
{
public:
    Packer(const fs::path& packagePath) : mPackagePath(packagePath), mArchive(archive_write_new())
    {
        if (!mArchive || archive_write_set_format_pax_restricted(mArchive.get()) != ARCHIVE_OK ||
            // Names are stored as the bytes they are, whatever the locale: a reader in the C locale
            // (a root service) then gets them back unchanged instead of failing to convert them.
            archive_write_set_format_option(mArchive.get(), "pax", "hdrcharset", "BINARY") != ARCHIVE_OK ||
            archive_write_add_filter_none(mArchive.get()) != ARCHIVE_OK ||
            archive_write_open_filename(mArchive.get(), packagePath.c_str()) != ARCHIVE_OK)
        {
            // Any failed setup step throws from the constructor with libarchive's reason; the
            // handle is freed by mArchive's deleter.
            Fail("cannot write the package " + Quoted(packagePath));
        }
    }

    void AddManifest(const std::string& installFolder)
    {
        const std::string text = installFolder + "\n";
        // The manifest is the install folder's name and a newline, as a 0644 file.
        EntryPtr entry = NewEntry(PackageWriter::kManifestName, AE_IFREG, 0644);
        // The size is set before the header is written because tar headers carry it.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
        WriteHeader(entry.get(), PackageWriter::kManifestName);
        WriteData(text.data(), text.size(), PackageWriter::kManifestName);
    }

    void AddFolder(const fs::path& source, const std::string& name, std::size_t depth)
    {
        Interruption::ThrowIfRequested();
        struct stat info
        {
        };
        // lstat only supplies the permission bits here; NewEntry masks them to 0777, which also
        // drops the sticky bit.
        if (::lstat(source.c_str(), &info) != 0)
            throw ReleaseError("cannot read " + Quoted(source) + ": " + std::strerror(errno));
        // A setgid folder (common for group-shared build folders) only steers the group of new
        // files; installed folders belong to root, so the bit is dropped rather than refused.
        EntryPtr entry = NewEntry(name, AE_IFDIR, info.st_mode);
        WriteHeader(entry.get(), source.string());
        // Folders count as entries; their content bytes are zero.
        ++mSummary.entries;

        std::vector<fs::path> children;
        boost::system::error_code error;
        // The error_code form ends the loop on the first failure, which then becomes a
        // ReleaseError naming the folder.
        for (fs::directory_iterator it(source, error), end; !error && it != end; it.increment(error))
            children.push_back(it->path());
        if (error)
            throw ReleaseError("cannot read the folder " + Quoted(source) + ": " + error.message());
        // Sorting by file name makes the archive's order independent of the order the file system
        // lists entries in.
        std::sort(children.begin(), children.end(),
                  [](const fs::path& a, const fs::path& b)
                  { return a.filename().string() < b.filename().string(); });

        for (const fs::path& child : children)
        {
            // Names are built down from the install folder, e.g. "app/bin/tool", and each full
            // name is checked as UTF-8.
            const std::string childName = name + "/" + child.filename().string();
            if (!ReleaseRules::IsValidUtf8(childName))
                throw ReleaseError("the name of " + Quoted(child) +
                                   " is not UTF-8; packages hold UTF-8 names only");
            struct stat childInfo
            {
            };
            // lstat classifies a symbolic link as a link instead of following it.
            if (::lstat(child.c_str(), &childInfo) != 0)
                throw ReleaseError("cannot read " + Quoted(child) + ": " + std::strerror(errno));
            if (S_ISDIR(childInfo.st_mode))
                AddFolder(child, childName, depth + 1);
            else if (S_ISREG(childInfo.st_mode))
                AddFile(child, childName);
            else if (S_ISLNK(childInfo.st_mode))
                AddLink(child, childName, childInfo, depth);
            else
                throw ReleaseError(Quoted(child) +
                                   " is not a file, folder or symbolic link; packages hold no others");
        }
    }

    PackageWriter::Summary Finish()
    {
        // The size is checked only after close, so it covers everything written to the file.
        if (archive_write_close(mArchive.get()) != ARCHIVE_OK)
            Fail("cannot write the package " + Quoted(mPackagePath));
        boost::system::error_code error;
        // A size that cannot be read also throws, with the same message.
        if (fs::file_size(mPackagePath, error) > Helper::PeerFileReader::kMaxPackageBytes || error)
        {
            throw ReleaseError("the package is larger than the install helper accepts (" +
                               std::to_string(Helper::PeerFileReader::kMaxPackageBytes) + " bytes)");
        }
        return mSummary;
    }

private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        const char* reason = mArchive ? archive_error_string(mArchive.get()) : nullptr;
        // libarchive's reason is appended when there is one.
        throw ReleaseError(what + (reason != nullptr ? std::string(": ") + reason : std::string()));
    }

    static void CheckMode(const fs::path& source, const struct stat& info)
    {
        // Only regular files go through this check; folders skip it, and NewEntry drops the bits
        // instead.
        if ((info.st_mode & (S_ISUID | S_ISGID)) != 0)
            throw ReleaseError(Quoted(source) +
                               " is setuid or setgid; the install helper refuses such files");
    }

    static EntryPtr NewEntry(const std::string& name, unsigned type, mode_t mode)
    {
        EntryPtr entry(archive_entry_new());
        if (!entry)
            throw ReleaseError("out of memory");
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), type);
        // The 0777 mask drops setuid, setgid and sticky bits from every entry.
        archive_entry_set_perm(entry.get(), mode & 0777);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_uname(entry.get(), "root");
        archive_entry_set_gname(entry.get(), "root");
        // Every entry gets the same time, with nanoseconds zero, so unchanged files give identical
        // headers.
        archive_entry_set_mtime(entry.get(), PackageWriter::kModificationTime, 0);
        return entry;
    }

    void WriteHeader(archive_entry* entry, const std::string& source)
    {
        // The manifest counts too; the helper refuses the whole package past either limit.
        if (++mHeaders > Helper::ArchiveUnpacker::kMaxEntries)
        {
            throw ReleaseError("the files make more than " +
                               std::to_string(Helper::ArchiveUnpacker::kMaxEntries) +
                               " package entries, more than the install helper accepts");
        }
        // Content is counted before it is added: mSummary.bytes grows only in AddFile, after the
        // data is written. Folders and links add nothing, and clamping at zero keeps a negative
        // size from wrapping.
        if (mSummary.bytes + static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) >
            Helper::ArchiveUnpacker::kMaxUnpackedBytes)
        {
            throw ReleaseError("the files hold more than " +
                               std::to_string(Helper::ArchiveUnpacker::kMaxUnpackedBytes) +
                               " bytes, more than the install helper accepts");
        }
        if (archive_write_header(mArchive.get(), entry) != ARCHIVE_OK)
            Fail("cannot pack " + Quoted(source));
    }

    void WriteData(const char* data, std::size_t size, const std::string& source)
    {
        // A partial write counts as a failure.
        if (archive_write_data(mArchive.get(), data, size) != static_cast<la_ssize_t>(size))
            Fail("cannot pack " + Quoted(source));
    }

    void AddFile(const fs::path& source, const std::string& name)
    {
        Interruption::ThrowIfRequested();
        // O_NOFOLLOW makes open fail if the path has become a symbolic link since the walk's
        // lstat, instead of packing the link's target.
        const FileDescriptor fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info
        {
        };
        // fstat on the open descriptor describes exactly the file that will be read.
        if (fd.Get() < 0 || ::fstat(fd.Get(), &info) != 0)
            throw ReleaseError("cannot read " + Quoted(source) + ": " + std::strerror(errno));
        // The path now names something other than a regular file.
        if (!S_ISREG(info.st_mode))
            throw ReleaseError(Quoted(source) + " changed while it was being packed");
        CheckMode(source, info);
        EntryPtr entry = NewEntry(name, AE_IFREG, info.st_mode);
        archive_entry_set_size(entry.get(), info.st_size);
        WriteHeader(entry.get(), source.string());

        // The header has announced the size; a file that shrinks or grows meanwhile is an error, not
        // a package that silently differs from what the maker has on disk.
        std::vector<char> buffer(kCopyBufferSize);
        auto remaining = static_cast<std::uint64_t>(info.st_size);
        while (true)
        {
            const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw ReleaseError("cannot read " + Quoted(source) + ": " + std::strerror(errno));
            if (got == 0)
                break;
            // Growth is caught as soon as a read goes past the announced size.
            if (static_cast<std::uint64_t>(got) > remaining)
                throw ReleaseError(Quoted(source) + " changed while it was being packed");
            WriteData(buffer.data(), static_cast<std::size_t>(got), source.string());
            remaining -= static_cast<std::uint64_t>(got);
        }
        // A file that shrank is caught at end of file.
        if (remaining != 0)
            throw ReleaseError(Quoted(source) + " changed while it was being packed");
        ++mSummary.entries;
        mSummary.bytes += static_cast<std::uint64_t>(info.st_size);
    }

    void AddLink(const fs::path& source, const std::string& name, const struct stat& info, std::size_t depth)
    {
        // A link's st_size is its target length. The 256 spare bytes let a target that grew since
        // lstat be caught, because it then fills the buffer.
        std::string target(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 256, '\0');
        const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
        // readlink truncates without saying so and adds no terminator, so a full buffer is treated
        // as failure.
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            throw ReleaseError("cannot read the link " + Quoted(source));
        target.resize(static_cast<std::size_t>(length));
        if (!ReleaseRules::IsValidUtf8(target))
            throw ReleaseError("the target of the link " + Quoted(source) + " is not UTF-8");
        if (!LinkStaysInside(target, depth))
        {
            throw ReleaseError("the link " + Quoted(source) + " points to \"" + target +
                               "\", outside the installed folder; links must be relative and stay inside");
        }
        // Links always get mode 0777.
        EntryPtr entry = NewEntry(name, AE_IFLNK, 0777);
        archive_entry_copy_symlink(entry.get(), target.c_str());
        WriteHeader(entry.get(), source.string());
        ++mSummary.entries;
    }

    fs::path mPackagePath;
    ArchivePtr mArchive;
    PackageWriter::Summary mSummary;
    // mHeaders counts every header, including the manifest; mSummary.entries leaves the manifest
    // out.
    std::uint64_t mHeaders = 0;
};

} // namespace

PackageWriter::Summary PackageWriter::Write(const fs::path& filesFolder, const std::string& installFolder,
                                            const fs::path& packagePath)
{
    // The order matters: the manifest must be the first entry, and Finish must come last.
    Packer packer(packagePath);
    packer.AddManifest(installFolder);
    // The top folder takes installFolder as its entry name, and its children are at depth 0.
    packer.AddFolder(filesFolder, installFolder, 0);
    return packer.Finish();
}

} // namespace Kovalen::Release
