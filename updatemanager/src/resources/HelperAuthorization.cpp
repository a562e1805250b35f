/*
 * Each step calls its test override when one is set, and the platform implementation otherwise;
 * both overrides live in process-wide functions guarded by one mutex.
 */
#include "HelperAuthorization.h"

#include <mutex>

namespace Kovalen::UpdateManager
{

namespace
{

std::mutex sOverrideMutex;
std::function<bool()> sAuthorizeOverride;
std::function<bool()> sBlessOverride;

// Returns a copy taken under the lock, so the function runs without the lock held and SetOverrides
// may replace it meanwhile.
std::function<bool()> Copy(const std::function<bool()>& function)
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    return function;
}

} // namespace

bool HelperAuthorization::Authorize()
{
    if (const std::function<bool()> authorize = Copy(sAuthorizeOverride))
        return authorize();
    return PlatformAuthorize();
}

bool HelperAuthorization::Bless(const std::string& helperName)
{
    if (const std::function<bool()> bless = Copy(sBlessOverride))
        return bless();
    return PlatformBless(helperName);
}

// Both overrides are replaced together; passing empty functions restores the platform's answers.
void HelperAuthorization::SetOverrides(std::function<bool()> authorize, std::function<bool()> bless)
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    sAuthorizeOverride = std::move(authorize);
    sBlessOverride = std::move(bless);
}

} // namespace Kovalen::UpdateManager
