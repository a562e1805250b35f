#pragma once

#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** The helper's command line: updater-helper [--root DIR] [--keys DIR] [--state DIR]
    [--socket-dir DIR] [--install-file PATH].
    A plain value.
*/
class HelperOptions
{
public:
    static constexpr const char* kServiceName = "com.Kovalen.UpdaterHelper";
    static constexpr const char* kDefaultKeysDir = "/etc/updater-helper/keys";
    static constexpr const char* kUsage =
        "usage: updater-helper [--root DIR] [--keys DIR] [--state DIR] [--socket-dir DIR]\n"
        "       updater-helper [--root DIR] [--keys DIR] [--state DIR] --install-file PATH";
    static constexpr const char* kDefaultStateDir = "/var/lib/updater-helper";

    /** False, with error set to one line, for an unknown option or a missing value. */
    static bool Parse(const std::vector<std::string>& arguments, HelperOptions& options, std::string& error);

    /** The socket path: in socketDir when given, else where the updater looks for the service. */
    std::string SocketPath() const;

    std::string root = "/";
    std::string keysDir = kDefaultKeysDir;
    std::string stateDir = kDefaultStateDir;
    std::string socketDir;   // empty: the service's usual folder
    std::string installFile; // set: install this one package for PKEXEC_UID and exit, no service
};

} // namespace Kovalen::Helper
