#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Kovalen::Helper
{

/** Where a signed package may install, beyond the checks of its manifest alone.

    A package is replaced whole in each folder it owns, as root, so each owned folder must lie at
    or under a folder its key allows (TrustedKeys), never at or under a folder of the system
    (kNeverOwned: configuration, home folders, boot files, libraries and programs run by root),
    and neither at, under nor above a folder of the helper itself (its key and state folders).
    Stateless; any thread.
*/
class FolderRules
{
public:
    /** No owned folder may be one of these or lie below one, whatever a key allows. */
    static const std::vector<std::string_view>& NeverOwned();

    /** Empty when each folder (relative to the install root) may be owned by a package signed
        with a key allowing keyFolders; reserved: folders of the helper relative to the root.
        Else one line naming the folder and the rule it breaks.
    */
    static std::string Check(const std::vector<std::string>& folders,
                             const std::vector<std::string>& keyFolders,
                             const std::vector<std::string>& reserved);

    /** True when folder is other or lies below it, by whole path components. */
    static bool IsWithin(std::string_view folder, std::string_view other);
};

} // namespace Kovalen::Helper
