#pragma once

#include <functional>
#include <string>

namespace Kovalen::UpdateManager
{

/** The platform steps before the privileged helper may be commanded: the user's authorization to
    install a helper, and the installation ("blessing") of the helper as a system service.

    On Linux authorization is granted (the helper checks its peers itself), and blessing succeeds
    when the helper's service socket exists, that is when the helper is installed and running.
    Stateless apart from the test seam; any thread. Each step answers false on failure.
*/
class HelperAuthorization
{
public:
    /** Asks for the right to install the helper, with user interaction allowed. Blocks. */
    static bool Authorize();

    /** Installs (or finds installed) the helper whose service is kMacDomainName + helperName. */
    static bool Bless(const std::string& helperName);

    /** Replaces the platform's answers in tests; an empty function keeps the platform's. */
    static void SetOverrides(std::function<bool()> authorize, std::function<bool()> bless);

private:
    static bool PlatformAuthorize();
    static bool PlatformBless(const std::string& helperName);
};

} // namespace Kovalen::UpdateManager
