// Feeds arbitrary text to the helper's request parser. An accepted path must be absolute and free
// of zero bytes, and must come back unchanged from the updater's way of quoting it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "InstallRequest.h"

using Kovalen::Helper::InstallRequest;

namespace
{

// The updater's quoting: bare when every character is plain, else one single-quoted word.
std::string Quoted(const std::string& path)
{
    if (path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-") ==
        std::string::npos)
        return path;
    std::string quoted = "'";
    for (const char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    for (const std::string& candidate : {message, std::string(InstallRequest::kCommandPrefix) + message})
    {
        std::string path;
        std::string error;
        if (!InstallRequest::Parse(candidate, path, error))
        {
            if (error.empty() || error.find('\n') != std::string::npos)
                __builtin_trap();
            continue;
        }
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
            __builtin_trap();
        std::string again;
        if (!InstallRequest::Parse(std::string(InstallRequest::kCommandPrefix) + Quoted(path), again,
                                   error) ||
            again != path)
            __builtin_trap();
    }
    return 0;
}
