/*
 * Unpacks a tar package into a staging folder, checking every entry before libarchive writes it.
 * Unpack reads the first entry as the manifest, parses it, lets approve refuse it, and makes one
 * numbered folder per owned folder. It then streams each later entry from the reader to a disk
 * writer, renaming it into its owner's numbered folder. NormalizeName and LinkStaysInside are the
 * checks on the text of names and link targets. The makeRoom lambda keeps file content within the
 * byte budget and may ask limits.extend for more. stopFd is polled before each header and after
 * each block.
 */
#include "ArchiveUnpacker.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Kovalen::Helper
{

namespace
{

// Passed to archive_read_open_fd as the size of each read from the package descriptor.
constexpr std::size_t kReadBlockSize = std::size_t{256} * 1024;

using ArchivePointer = std::unique_ptr<archive, int (*)(archive*)>;

// Adds libarchive's own message when it has one, as in "bad package: not a tar archive: <text>";
// otherwise only what is returned.
std::string ArchiveError(archive* handle, const std::string& what)
{
    const char* text = archive_error_string(handle);
    return what + (text != nullptr ? std::string(": ") + text : std::string());
}

// Splits at every slash and keeps empty parts, so callers can refuse doubled or trailing slashes:
// "a//b/" gives "a", "", "b", "". Because the loop runs while start <= size, an empty path still
// yields one empty part.
std::vector<std::string_view> Components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Starts writing a finished file to the disk without waiting: the tree is synced before it is put
// in place, and most of that wait is then spent while later files are unpacked.
void StartWriteback(const char* path)
{
    // O_NOFOLLOW keeps a link from being opened through. A failed open only skips the early
    // writeback, which is a head start and not needed for correctness.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// A zero-timeout poll that never blocks; -1 means there is no stop descriptor. poll also counts
// POLLHUP and POLLERR, so a closed or broken descriptor stops the unpack as well.
bool Readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

} // namespace

// Uses default Limits: no stop descriptor, a budget of kMaxUnpackedBytes and no extend callback.
std::string ArchiveUnpacker::Unpack(int packageFd, const std::string& stagingDir, InstallManifest& manifest,
                                    const std::function<std::string(const InstallManifest&)>& approve)
{
    return Unpack(packageFd, stagingDir, manifest, approve, Limits());
}

// "./" prefixes are stripped repeatedly, but only one trailing slash. A lone "/" is kept so the
// absolute check refuses it. "././a/b/" becomes "a/b"; "./" becomes empty and is refused; "a/./b"
// and "a//b" are refused by the part check.
bool ArchiveUnpacker::NormalizeName(std::string_view name, std::string& normalized)
{
    while (name.substr(0, 2) == "./")
        name.remove_prefix(2);
    if (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    if (name.empty() || name.front() == '/')
        return false;
    for (const std::string_view part : Components(name))
    {
        if (part.empty() || part == "." || part == "..")
            return false;
    }
    normalized.assign(name);
    return true;
}

// Example: a link at "lib/x.so" starts at depth 1. Target "../bin/y" reaches depth 0 and passes.
// "../../y" goes to -1 and fails. "a/../b" fails because ".." follows a named part.
bool ArchiveUnpacker::LinkStaysInside(std::string_view linkPath, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    // The link's folder lies this many levels below the owned folder.
    long depth = static_cast<long>(Components(linkPath).size()) - 1;
    // Set by the first named part; from then on any ".." refuses the link.
    bool descended = false;
    for (const std::string_view part : Components(target))
    {
        // Empty and "." parts move nowhere, so ".//./x" is treated like "x".
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            // After a named part, ".." would climb from wherever that part leads (it may be a
            // link itself), which no check of the text can bound.
            if (descended || --depth < 0)
                return false;
        }
        else
        {
            descended = true;
        }
    }
    return true;
}

std::string ArchiveUnpacker::Unpack(int packageFd, const std::string& stagingDir, InstallManifest& manifest,
                                    const std::function<std::string(const InstallManifest&)>& approve,
                                    const Limits& limits)
{
    // The local budget is the one extend raises, and it is capped at the hard limit whatever the
    // caller passed.
    std::uint64_t budget = std::min(limits.budget, kMaxUnpackedBytes);
    const std::string tooMuch =
        "bad package: more than " + std::to_string(kMaxUnpackedBytes) + " bytes unpacked";
    // Makes room for the content to reach needed bytes, unpacked of which are written.
    const auto makeRoom = [&](std::uint64_t unpackedBytes, std::uint64_t needed) -> std::string
    {
        // Empty means the bytes fit. The hard limit is checked before extend, so extend is never
        // asked beyond it.
        if (needed <= budget)
            return {};
        if (needed > kMaxUnpackedBytes)
            return tooMuch;
        if (!limits.extend)
            return "bad package: more than " + std::to_string(budget) + " bytes unpacked";
        // extend gets the local budget by reference. An empty answer is re-checked: if extend
        // returns "" but leaves a 1 GiB budget below a 1.5 GiB need, the 1 GiB refusal is
        // returned.
        std::string refusal = limits.extend(unpackedBytes, needed, budget);
        if (refusal.empty() && needed > budget)
            refusal = "bad package: more than " + std::to_string(budget) + " bytes unpacked";
        return refusal;
    };

    // The archive is always read from the start, whatever earlier reads of this descriptor left;
    // lseek returns -1 or another offset on failure.
    if (::lseek(packageFd, 0, SEEK_SET) != 0)
        return "cannot read the package copy";
    ArchivePointer reader(archive_read_new(), archive_read_free);
    ArchivePointer writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer)
        return "out of memory";
    // Only the tar format is accepted for the entries themselves.
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    archive_read_support_filter_zstd(reader.get());
    // No owner flag: everything belongs to the helper, whatever the archive says. The secure flags
    // are a second line behind the checks below: never write through a link or above the target.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_fd(reader.get(), packageFd, kReadBlockSize) != ARCHIVE_OK)
        return ArchiveError(reader.get(), "bad package: not a tar archive");

    archive_entry* entry = nullptr;
    std::string name;

    // The manifest first: it says where everything else may go.
    if (archive_read_next_header(reader.get(), &entry) < ARCHIVE_WARN)
        return ArchiveError(reader.get(), "bad package: not a tar archive");
    // The declared size is checked against kMaxBytes before the string is allocated, so a header
    // cannot cause a large allocation.
    const char* firstName = archive_entry_pathname(entry);
    if (firstName == nullptr || !NormalizeName(firstName, name) || name != InstallManifest::kEntryName ||
        archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) < 0 ||
        archive_entry_size(entry) > static_cast<la_int64_t>(InstallManifest::kMaxBytes))
        return "bad package: the first entry must be the manifest +INSTALL (a small text file)";
    std::string manifestText(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    // A short read is refused, so the manifest is never parsed from partial text.
    if (archive_read_data(reader.get(), manifestText.data(), manifestText.size()) !=
        static_cast<la_ssize_t>(manifestText.size()))
        return ArchiveError(reader.get(), "bad package: cannot read +INSTALL");
    std::string error;
    if (!InstallManifest::Parse(manifestText, manifest, error))
        return error;
    // approve runs before any folder is made, so its refusal leaves nothing on disk.
    if (approve)
    {
        error = approve(manifest);
        if (!error.empty())
            return error;
    }
    // mkdir fails if the folder exists, so stagingDir must not already hold these numbered
    // folders. Index i matches the owner that OwnerOf returns.
    for (std::size_t i = 0; i < manifest.Folders().size(); ++i)
    {
        if (::mkdir((stagingDir + "/" + std::to_string(i)).c_str(), 0755) != 0)
            return "cannot make the staging folder under the install root";
    }

    // Starts at 1 to count the manifest, so kMaxEntries limits all entries including +INSTALL.
    std::uint64_t entries = 1;
    std::uint64_t unpacked = 0;
    for (;;)
    {
        if (Readable(limits.stopFd))
            return kStopped;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Values below ARCHIVE_WARN are failures; an entry that gives only a warning is still
        // processed.
        if (status < ARCHIVE_WARN)
            return ArchiveError(reader.get(), "bad package: damaged or truncated archive");
        if (++entries > kMaxEntries)
            return "bad package: more than " + std::to_string(kMaxEntries) + " entries";

        const char* rawName = archive_entry_pathname(entry);
        if (rawName == nullptr || rawName[0] == '\0')
            return "bad package: damaged archive: an entry header without a name";
        if (!NormalizeName(rawName, name))
            return "bad package: unsafe entry name \"" + std::string(rawName ? rawName : "") + "\"";
        const std::string shown = "bad package: entry \"" + name + "\"";
        const mode_t type = archive_entry_filetype(entry);
        // Any hard link is refused, since its target names another path that the checks below do
        // not look at.
        if (archive_entry_hardlink(entry) != nullptr)
            return shown + " is a hard link";
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return shown + " is a device, FIFO or socket";
        // Refused rather than masked, even though the mode mask below would also clear these bits.
        if ((archive_entry_perm(entry) & (S_ISUID | S_ISGID)) != 0)
            return shown + " has the setuid or setgid bit";

        // -1 when no owned folder covers the name.
        const int owner = manifest.OwnerOf(name);
        if (owner < 0)
        {
            if (type == AE_IFDIR && manifest.IsAncestor(name))
                continue; // a parent folder as tar lists it; parents are never replaced
            return shown + " lies outside the folders named in +INSTALL";
        }
        const std::string& folder = manifest.Folders()[static_cast<std::size_t>(owner)];
        // This is the owned folder's own entry. Only a folder is allowed here, and it is skipped
        // because stagingDir/i already stands for it.
        if (name.size() == folder.size())
        {
            if (type != AE_IFDIR)
                return shown + " must be a folder";
            continue; // the owned folder itself is made by the helper
        }
        // Relies on name being the owned folder, a slash, then the rest: with folder "opt/app" and
        // owner 0, "opt/app/bin/x" gives "bin/x" and is written to stagingDir/0/bin/x.
        const std::string inside = name.substr(folder.size() + 1);
        // The target is checked against the path inside the owned folder, because that decides how
        // far ".." may climb.
        if (type == AE_IFLNK)
        {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !LinkStaysInside(inside, target))
                return shown + " is a link that points outside its folder";
        }
        // Only regular files declare content; folders and links count as zero bytes.
        const la_int64_t size = type == AE_IFREG ? archive_entry_size(entry) : 0;
        // Written as a subtraction so the sum cannot overflow. unpacked never exceeds
        // kMaxUnpackedBytes, because each block is added only after makeRoom accepts the new
        // total.
        if (size < 0 || static_cast<std::uint64_t>(size) > kMaxUnpackedBytes - unpacked)
            return tooMuch;
        // The declared size is made room for before a byte of it is written.
        std::string refusal = makeRoom(unpacked, unpacked + static_cast<std::uint64_t>(size));
        if (!refusal.empty())
            return refusal;

        // From here on the writer sees only the staging path, never the archive's name.
        archive_entry_set_pathname(entry, (stagingDir + "/" + std::to_string(owner) + "/" + inside).c_str());
        // Clears the write bits for group and others, along with setuid, setgid and sticky.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return ArchiveError(writer.get(), "cannot unpack \"" + name + "\"");
        if (type == AE_IFREG)
        {
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            int read = ARCHIVE_OK;
            // Runs until the reader reports something other than ARCHIVE_OK; only ARCHIVE_EOF
            // counts as a clean end.
            while ((read = archive_read_data_block(reader.get(), &block, &length, &offset)) == ARCHIVE_OK)
            {
                // Sparse entries may say less than they hold: the blocks are counted as well.
                refusal = makeRoom(unpacked, unpacked + length);
                if (!refusal.empty())
                    return refusal;
                // The counted bytes are the blocks actually returned, so a header that declares
                // too little still cannot pass the budget.
                unpacked += length;
                // The stop is looked for after the block is counted but before it is written.
                if (Readable(limits.stopFd))
                    return kStopped;
                // The offset carries the block's place in the file, so gaps between blocks are
                // left as holes.
                if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK)
                    return ArchiveError(writer.get(), "cannot unpack \"" + name + "\"");
            }
            if (read != ARCHIVE_EOF)
                return ArchiveError(reader.get(), "bad package: damaged or truncated archive");
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return ArchiveError(writer.get(), "cannot unpack \"" + name + "\"");
        // The pathname is the staging path set above, so the writeback touches the file just
        // written.
        if (type == AE_IFREG)
            StartWriteback(archive_entry_pathname(entry));
    }
    // Folder modes and times are set last, when the folders are complete.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return ArchiveError(writer.get(), "cannot finish unpacking");
    // Empty means every entry was written and the writer closed.
    return {};
}

} // namespace Kovalen::Helper
