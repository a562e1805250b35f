#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Kovalen::Helper
{

/** The package's "+INSTALL" entry: the folders the product owns, one relative path a line.

    An owned folder is replaced whole on install, so the manifest decides what the helper may
    remove as root. It is refused when it is not UTF-8 text, names no folder or too many, or names
    one that is absolute, holds "." or "..", is the root itself, is a system folder (a top-level
    folder such as usr, etc or opt, or a standard one below usr or var such as usr/lib), or lies
    inside another owned folder. A plain value; any thread.
*/
class InstallManifest
{
public:
    static constexpr const char* kEntryName = "+INSTALL";
    static constexpr std::size_t kMaxBytes = std::size_t{64} * 1024;
    static constexpr std::size_t kMaxFolders = 64;

    /** False, with error set to one line, when text is not an acceptable manifest. */
    static bool Parse(std::string_view text, InstallManifest& manifest, std::string& error);

    /** Relative paths without trailing slash, in manifest order. */
    const std::vector<std::string>& Folders() const { return mFolders; }

    /** Index of the owned folder that holds path (itself or below it), or -1. */
    int OwnerOf(std::string_view path) const;

    /** True when path is a strict ancestor of some owned folder (a parent such as "opt"). */
    bool IsAncestor(std::string_view path) const;

private:
    static bool IsValidUtf8(std::string_view text);
    static bool IsSystemFolder(std::string_view folder);

    std::vector<std::string> mFolders;
};

} // namespace Kovalen::Helper
