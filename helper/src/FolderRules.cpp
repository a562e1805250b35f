/*
 * Decides whether a package may own a list of folders. Check returns the first refusal it finds
 * for each folder in order. A folder is refused if it lies inside a system folder from NeverOwned,
 * overlaps one of the helper's reserved folders in either direction, or lies outside every folder
 * its key allows. IsWithin is the prefix test all three rules use.
 */
#include "FolderRules.h"

namespace Kovalen::Helper
{

// Built once on first call. The entries have no leading slash, so folders are compared in that
// form: "usr/bin/tool" is refused while "usr/local" is not.
const std::vector<std::string_view>& FolderRules::NeverOwned()
{
    // bin, sbin and lib* are links into usr on a merged system: the same folders by another name.
    static const std::vector<std::string_view> kFolders = {
        "bin",     "boot",      "dev",       "etc",        "home",        "lib",    "lib32",   "lib64",
        "libx32",  "proc",      "root",      "run",        "sbin",        "sys",    "usr/bin", "usr/sbin",
        "usr/lib", "usr/lib32", "usr/lib64", "usr/libx32", "usr/libexec", "var/lib"};
    return kFolders;
}

// Compares whole path parts: "usr/bin" is within "usr", but "usrx" is not, because the character
// after the prefix must be a slash.
bool FolderRules::IsWithin(std::string_view folder, std::string_view other)
{
    return folder == other || (folder.size() > other.size() && folder.compare(0, other.size(), other) == 0 &&
                               folder[other.size()] == '/');
}

std::string FolderRules::Check(const std::vector<std::string>& folders,
                               const std::vector<std::string>& keyFolders,
                               const std::vector<std::string>& reserved)
{
    for (const std::string& folder : folders)
    {
        const std::string shown = "refused: the package owns \"" + folder + "\"";
        for (const std::string_view never : NeverOwned())
        {
            if (IsWithin(folder, never))
                return shown + ", inside " + std::string(never) + ", where no package may install";
        }
        for (const std::string& own : reserved)
        {
            // Checked both ways, so neither a folder inside a reserved one nor a folder that
            // contains one may be owned.
            if (IsWithin(folder, own) || IsWithin(own, folder))
                return shown + ", which would replace the helper's own folder " + own;
        }
        // With no key folders nothing is allowed, and the message lists "none".
        bool allowed = false;
        for (const std::string& prefix : keyFolders)
            allowed = allowed || IsWithin(folder, prefix);
        if (!allowed)
        {
            std::string list;
            for (const std::string& prefix : keyFolders)
                list += (list.empty() ? "" : ", ") + prefix;
            return shown + ", outside the folders its key may install into (" +
                   (list.empty() ? "none" : list) + ")";
        }
    }
    // Empty when every folder passes, and also when folders is empty.
    return {};
}

} // namespace Kovalen::Helper
