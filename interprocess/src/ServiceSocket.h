#pragma once

#include <string>

namespace Kovalen::IPC
{

/** Where the service `serviceName` (for example "com.Kovalen.UpdaterHelper") listens:
    <dir>/<serviceName>.socket, where dir is UPDATER_IPC_DIR when set, else /run for a privileged
    service, else XDG_RUNTIME_DIR, else /tmp. Both the client and the service side use it, so the
    two always agree. Never fails; the path may not exist.
*/
std::string ServiceSocketPath(const std::string& serviceName, bool privileged);

} // namespace Kovalen::IPC
