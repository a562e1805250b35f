#pragma once

#include <string>

#include "VersionFinder.h"

namespace Kovalen::UpdateManager
{

/** A registry rule, kept so that definitions shared with another platform load unchanged. There
    is no registry here: Get never finds anything.
*/
class RegKeyVersionFinder : public VersionFinder
{
public:
    /** key is split at its last "/" or "\"; without a separator both parts are the whole key. */
    RegKeyVersionFinder(const std::wstring& key, const std::wstring& valueName,
                        const std::wstring& altValueName);

    /** exists = false; returns false; version is not touched. */
    bool Get(std::string& version, bool& exists) const override;

    const std::wstring& GetKeyPath() const { return mKeyPath; }
    const std::wstring& GetKeyName() const { return mKeyName; }
    const std::wstring& GetValueName() const { return mValueName; }
    const std::wstring& GetAltValueName() const { return mAltValueName; }

private:
    std::wstring mKeyPath;
    std::wstring mKeyName;
    std::wstring mValueName;
    std::wstring mAltValueName;
    std::wstring mFoundValue; // stays empty: nothing is ever read
};

} // namespace Kovalen::UpdateManager
