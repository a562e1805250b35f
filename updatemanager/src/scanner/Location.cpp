#include "Location.h"

#include <cstdlib>

namespace Kovalen
{

namespace
{
constexpr const char* kFolders[] = {"/Library/", "", "", "~/Desktop/", "~/Downloads/", "~/", "/"};
}

bool GetLocation(Location location, std::string& folder)
{
    const int value = static_cast<int>(location);
    if (value < 0 || value >= static_cast<int>(sizeof kFolders / sizeof kFolders[0]))
        return false;

    std::string result = kFolders[value];
    if (!result.empty() && result.front() == '~')
    {
        // getenv is only read here; nothing in this library sets the environment.
        if (const char* home = std::getenv("HOME")) // NOLINT(concurrency-mt-unsafe)
            result = home + result.substr(1);
    }
    folder = result;
    return true;
}

} // namespace Kovalen
