/*
 * Keeps a registry rule's strings and splits its key into a path and a name. Get reports nothing
 * found, because no registry is read.
 */
#include "RegKeyVersionFinder.h"

namespace Kovalen::UpdateManager
{

RegKeyVersionFinder::RegKeyVersionFinder(const std::wstring& key, const std::wstring& valueName,
                                         const std::wstring& altValueName)
    : mValueName(valueName), mAltValueName(altValueName)
{
    // Either separator counts: "A/B\C" gives the path "A/B" and the name "C".
    const std::size_t separator = key.find_last_of(L"/\\");
    if (separator == std::wstring::npos)
    {
        mKeyPath = key;
        mKeyName = key;
    }
    else
    {
        mKeyPath = key.substr(0, separator);
        mKeyName = key.substr(separator + 1);
    }
}

bool RegKeyVersionFinder::Get(std::string& /*version*/, bool& exists) const
{
    exists = false;
    return false;
}

} // namespace Kovalen::UpdateManager
