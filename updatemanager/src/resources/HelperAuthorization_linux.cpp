/*
 * On Linux, authorization is always granted, and blessing reports whether a socket exists at the
 * helper's service path.
 */
#include "HelperAuthorization.h"

#include <sys/stat.h>

#include "IPCConstants.h"
#include "ServiceSocket.h"

namespace Kovalen::UpdateManager
{

bool HelperAuthorization::PlatformAuthorize()
{
    return true;
}

bool HelperAuthorization::PlatformBless(const std::string& helperName)
{
    const std::string socketPath =
        IPC::ServiceSocketPath(IPC::kMacDomainName + helperName, true);
    struct stat status
    {
    };
    // A missing path, or a path that is not a socket, answers false.
    return ::stat(socketPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace Kovalen::UpdateManager
