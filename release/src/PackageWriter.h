#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

struct archive;

namespace Kovalen::Release
{

/** Writes a product's package: a tar archive whose first entry, "+INSTALL", names the one folder
    the product owns, followed by the product's files under that folder.

    Keeps regular files, folders and symbolic links with their permission bits (the sticky bit, and
    setuid/setgid of folders, are dropped); owners become root. Refuses what the install helper
    would refuse, naming the file: setuid or setgid files, other file kinds (devices, FIFOs,
    sockets), links that are absolute or climb out of the owned folder, and more entries, bytes
    or package size than the helper accepts. Entries are written in name order, every one with the
    same modification time, uncompressed: the same files give the same archive, and a file that did
    not change between two releases is the same run of bytes (header and content) in both.

    One object per package, on one thread. Write throws ReleaseError and may leave a partial file
    at the package path for the caller to remove.
*/
class PackageWriter
{
public:
    /** Name of the manifest entry. */
    static constexpr const char* kManifestName = "+INSTALL";

    /** The modification time of every entry, 2000-01-01 00:00:00 UTC: the time a file was built or
        copied says nothing about the release, and would make unchanged files differ between two.
    */
    static constexpr long kModificationTime = 946684800;

    struct Summary
    {
        std::uint64_t entries = 0; // without the manifest
        std::uint64_t bytes = 0;   // file content packed
    };

    /** Packs the content of filesFolder to be installed as installFolder (checked by
        ReleaseRules::CheckInstallFolder) into a new archive at packagePath.
    */
    static Summary Write(const boost::filesystem::path& filesFolder, const std::string& installFolder,
                         const boost::filesystem::path& packagePath);
};

} // namespace Kovalen::Release
