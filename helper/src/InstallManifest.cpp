/*
 * Checks the text of a package's +INSTALL list and keeps the folders it names, to answer later
 * which folder owns a path. Parse first requires valid UTF-8 of bounded size, then reads one
 * relative folder per line. It rejects control characters, absolute paths, empty, "." or ".."
 * components, the helper's reserved staging prefix, exact system folder names, and any two folders
 * where one lies inside the other. Only a list that passes whole replaces the manifest's folders,
 * so OwnerOf's first match is its only one.
 */
#include "InstallManifest.h"

#include <algorithm>
#include <array>

namespace Kovalen::Helper
{

namespace
{

// Folders the system itself owns; a package that named one could remove the system with it.
constexpr std::array<std::string_view, 66> kSystemFolders = {
    "bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "libx32", "lost+found", "media", "mnt",
    "opt", "proc", "root", "run", "sbin", "snap", "srv", "sys", "tmp", "usr", "var",
    // below usr
    "usr/bin", "usr/sbin", "usr/lib", "usr/lib32", "usr/lib64", "usr/libx32", "usr/libexec", "usr/include",
    "usr/share", "usr/src", "usr/games", "usr/local", "usr/local/bin", "usr/local/sbin", "usr/local/lib",
    "usr/local/include", "usr/local/share", "usr/local/src", "usr/local/etc", "usr/local/games",
    "usr/local/man", "usr/share/applications", "usr/share/icons", "usr/share/doc", "usr/share/man",
    // below var
    "var/lib", "var/log", "var/cache", "var/tmp", "var/spool", "var/mail", "var/opt", "var/run", "var/lock",
    "var/backups", "var/local", "var/www",
    // below etc
    "etc/systemd", "etc/init.d", "etc/default", "etc/ssl", "etc/apt", "etc/updater-helper"};

// True when folder is inside (or equal to) other, by whole path components.
bool IsWithin(std::string_view folder, std::string_view other)
{
    // Compares by whole components: "usr/bin" is within "usr", but "usrx" is not, because the
    // character after the prefix must be '/'.
    return folder == other || (folder.size() > other.size() && folder.compare(0, other.size(), other) == 0 &&
                               folder[other.size()] == '/');
}

} // namespace

bool InstallManifest::IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned int codePoint = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length and its payload bits; a stray continuation byte
        // (10xxxxxx) or a lead byte of 0xF8 or above falls to the else and fails.
        if ((c & 0xE0) == 0xC0)
        {
            extra = 1;
            codePoint = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            extra = 2;
            codePoint = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            extra = 3;
            codePoint = c & 0x07;
        }
        else
        {
            return false;
        }
        // A sequence that would run past the end fails: a lone 0xC3 as the last byte gives i + 1
        // >= size.
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode's end.
        static constexpr unsigned int kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0 with one extra byte, below the 0x80 minimum, so this overlong form
        // fails; F4 90 80 80 decodes to 0x110000, past 0x10FFFF.
        if (codePoint < kMinimum[extra] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) ||
            codePoint > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

bool InstallManifest::IsSystemFolder(std::string_view folder)
{
    // Matches exact names only; a folder below one of them, such as one inside usr/share, is not
    // in the table.
    return std::find(kSystemFolders.begin(), kSystemFolders.end(), folder) != kSystemFolders.end();
}

bool InstallManifest::Parse(std::string_view text, InstallManifest& manifest, std::string& error)
{
    // The size bound is checked first, so an oversized text fails without being decoded.
    if (text.size() > kMaxBytes || !IsValidUtf8(text))
    {
        error = "bad package: +INSTALL is not UTF-8 text of at most " + std::to_string(kMaxBytes) + " bytes";
        return false;
    }
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string folder(text.substr(start, end - start));
        start = end + 1;
        if (folder.empty())
            continue;
        // One trailing slash is dropped, so "app/" means "app"; "app//" keeps "app/", whose empty
        // last component fails below. A lone "/" is kept and fails as absolute.
        if (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();

        const std::string shown = "bad package: +INSTALL names \"" + folder + "\"";
        if (std::any_of(folder.begin(), folder.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        {
            error = "bad package: +INSTALL holds a control character";
            return false;
        }
        if (folder.front() == '/')
        {
            error = shown + ", an absolute path";
            return false;
        }
        std::size_t part = 0;
        // Runs while part <= size so that a component after a final slash is checked; for "a/" the
        // slash is at 1, part becomes 2, and the empty component there fails.
        while (part <= folder.size())
        {
            std::size_t slash = folder.find('/', part);
            if (slash == std::string::npos)
                slash = folder.size();
            const std::string_view component = std::string_view(folder).substr(part, slash - part);
            if (component.empty() || component == "." || component == "..")
            {
                error = shown + ": empty, \".\" and \"..\" parts are not allowed";
                return false;
            }
            part = slash + 1;
        }
        // Names the helper gives its own staging folders under the root, and removes at start.
        if (folder.rfind(".updater-helper-", 0) == 0)
        {
            error = shown + ", a name the helper keeps for itself";
            return false;
        }
        if (IsSystemFolder(folder))
        {
            error = shown + ", a system folder";
            return false;
        }
        // Overlap is tested both ways, so "app" with "app/data" fails in either order, while "app"
        // and "apps" may both be listed.
        for (const std::string& other : folders)
        {
            if (IsWithin(folder, other) || IsWithin(other, folder))
            {
                error = shown + ", which overlaps \"" + other + "\"";
                return false;
            }
        }
        folders.push_back(std::move(folder));
        // The count is checked after adding, so at most kMaxFolders folders pass.
        if (folders.size() > kMaxFolders)
        {
            error = "bad package: +INSTALL names more than " + std::to_string(kMaxFolders) + " folders";
            return false;
        }
    }
    if (folders.empty())
    {
        error = "bad package: +INSTALL names no folder";
        return false;
    }
    // manifest changes only here, so every failure leaves its folders as they were.
    manifest.mFolders = std::move(folders);
    return true;
}

int InstallManifest::OwnerOf(std::string_view path) const
{
    for (std::size_t i = 0; i < mFolders.size(); ++i)
    {
        // Returns the index of the first folder that contains or equals path, or -1 when none
        // does.
        if (IsWithin(path, mFolders[i]))
            return static_cast<int>(i);
    }
    return -1;
}

bool InstallManifest::IsAncestor(std::string_view path) const
{
    // True only for a strict ancestor: with the folder "tools/app", the path "tools" qualifies,
    // while "tools/app" and "tools/app/bin" do not.
    return std::any_of(mFolders.begin(), mFolders.end(),
                       [&](const std::string& folder)
                       { return folder.size() > path.size() && IsWithin(folder, path); });
}

} // namespace Kovalen::Helper
