#pragma once

#include <string>

namespace Kovalen
{

/** Path of the loaded image (executable or shared library) that holds this code, with every
    "/./" turned into "/". On a loader failure writes "dladdr failed" to standard error and
    returns an empty string.
*/
std::string GetDyLibFullPath();

} // namespace Kovalen
