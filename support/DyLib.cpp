/*
 * Asks the dynamic loader which loaded file holds this function's own address, and returns that
 * file's path.
 */
#include "DyLib.h"

#include <dlfcn.h>

#include <cstdio>

#include "stlutils.h"

namespace Kovalen
{

std::string GetDyLibFullPath()
{
    Dl_info info{};
    // A zero result from dladdr means no loaded image was found for the address.
    if (dladdr(reinterpret_cast<const void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::fputs("dladdr failed\n", stderr);
        return {};
    }
    return stlutils::replace_all(info.dli_fname, "/./", "/");
}

} // namespace Kovalen
