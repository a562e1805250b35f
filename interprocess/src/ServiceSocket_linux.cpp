/*
 * Picks the socket path of a service from the environment, with fixed fallbacks.
 */
#include "ServiceSocket.h"

#include <cstdlib>

namespace Kovalen::IPC
{

namespace
{

std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give "", so both fall back.
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

std::string ServiceSocketPath(const std::string& serviceName, bool privileged)
{
    std::string dir = EnvironmentValue("UPDATER_IPC_DIR");
    if (dir.empty())
    {
        // A privileged service ignores XDG_RUNTIME_DIR.
        if (privileged)
        {
            dir = "/run";
        }
        else
        {
            dir = EnvironmentValue("XDG_RUNTIME_DIR");
            if (dir.empty())
                dir = "/tmp";
        }
    }
    // Without UPDATER_IPC_DIR or XDG_RUNTIME_DIR, a non-privileged "com.Kovalen.X" gives
    // "/tmp/com.Kovalen.X.socket".
    return dir + "/" + serviceName + ".socket";
}

} // namespace Kovalen::IPC
