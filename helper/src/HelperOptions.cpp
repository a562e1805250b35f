/*
 * Turns the helper's arguments into HelperOptions, each known option taking the next argument as
 * its value, and builds the socket path from them.
 */
#include "HelperOptions.h"

#include "ServiceSocket.h"

namespace Kovalen::Helper
{

// Fills a local copy, so options changes only on success. An option given twice keeps its last
// value. An empty value is refused: ["--root", "/mnt", "--keys"] fails with "--keys needs a
// value".
bool HelperOptions::Parse(const std::vector<std::string>& arguments, HelperOptions& options,
                          std::string& error)
{
    HelperOptions parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& name = arguments[i];
        std::string* target = name == "--root"           ? &parsed.root
                              : name == "--keys"         ? &parsed.keysDir
                              : name == "--state"        ? &parsed.stateDir
                              : name == "--socket-dir"   ? &parsed.socketDir
                              : name == "--install-file" ? &parsed.installFile
                                                         : nullptr;
        if (target == nullptr)
        {
            error = "unknown argument: " + name;
            return false;
        }
        if (i + 1 >= arguments.size() || arguments[i + 1].empty())
        {
            error = name + " needs a value";
            return false;
        }
        *target = arguments[++i];
    }
    options = parsed;
    return true;
}

// With socketDir "/run/x" this gives "/run/x/com.Kovalen.UpdaterHelper.socket".
std::string HelperOptions::SocketPath() const
{
    if (!socketDir.empty())
        return socketDir + "/" + kServiceName + ".socket";
    return Kovalen::IPC::ServiceSocketPath(kServiceName, true);
}

} // namespace Kovalen::Helper
