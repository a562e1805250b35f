#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "InstallManifest.h"

namespace Kovalen::Helper
{

/** Unpacks a package (a tar archive, plain or compressed with gzip, xz or zstd) into a staging
    folder, checking every entry before it is written.

    The first entry must be the manifest (+INSTALL); each later entry must lie in one of its owned
    folders (directory entries of their parents are allowed and skipped, as tar writes them) and
    be a regular file, a folder or a symbolic link that stays inside its owned folder. Refused:
    absolute names, "..", hard links, devices, FIFOs and sockets, setuid and setgid bits, and more
    than kMaxEntries entries or kMaxUnpackedBytes of content, or more content than the caller's
    budget (Limits) allows. The content of owned folder i goes to
    stagingDir/i; files belong to the helper (the archive's owners are ignored) and lose the write
    bits for group and others. Any failure leaves a partial staging folder for the caller to
    remove; so does a stop, which is looked for between entries and between blocks of an entry.
    Stateless; any thread.
*/
class ArchiveUnpacker
{
public:
    static constexpr std::uint64_t kMaxEntries = 100000;
    static constexpr std::uint64_t kMaxUnpackedBytes = 16ull * 1024 * 1024 * 1024;

    static constexpr const char* kStopped = "the helper is stopping";

    /** What one unpack may take: bytes of file content and time (until stopFd is readable). */
    struct Limits
    {
        int stopFd = -1; // readable: stop at once with kStopped; -1: never
        std::uint64_t budget = kMaxUnpackedBytes;
        /** Asked, when set, before the content would pass the budget: written bytes are on the
            disk, needed the total the archive asks for. Raises budget to at least needed, or
            returns one line saying why not. Never asked beyond kMaxUnpackedBytes.
        */
        std::function<std::string(std::uint64_t written, std::uint64_t needed, std::uint64_t& budget)> extend;
    };

    /** Reads the archive from packageFd (from offset 0). approve, when set, sees the manifest
        before anything is written and refuses it by returning one line. Empty on success, else
        one line.
    */
    static std::string Unpack(int packageFd, const std::string& stagingDir, InstallManifest& manifest,
                              const std::function<std::string(const InstallManifest&)>& approve,
                              const Limits& limits);
    static std::string Unpack(int packageFd, const std::string& stagingDir, InstallManifest& manifest,
                              const std::function<std::string(const InstallManifest&)>& approve = {});

    /** The entry name with "./" prefixes and a trailing slash removed; false when it is absolute,
        empty, or holds an empty, "." or ".." part.
    */
    static bool NormalizeName(std::string_view name, std::string& normalized);

    /** True when a symbolic link at linkPath (relative to its owned folder) with this target
        resolves inside that folder: a relative target whose ".." parts all come first and do not
        climb above the folder. Every link being checked alike, links followed through other
        links stay inside too.
    */
    static bool LinkStaysInside(std::string_view linkPath, std::string_view target);
};

} // namespace Kovalen::Helper
