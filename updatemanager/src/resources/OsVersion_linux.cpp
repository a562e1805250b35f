/*
 * Reads the kernel release from uname and parses it; a failed uname call yields 0.0.0.
 */
#include "OsVersion.h"

#include <sys/utsname.h>

namespace Kovalen::UpdateManager
{

OsVersion OsVersion::FromPlatform()
{
    struct utsname name
    {
    };
    if (uname(&name) != 0)
        return OsVersion();
    return ParseKernelRelease(name.release);
}

} // namespace Kovalen::UpdateManager
