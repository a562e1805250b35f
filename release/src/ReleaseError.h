#pragma once

#include <stdexcept>
#include <string>

namespace Kovalen::Release
{

/** Why a release could not be made: one line for the maker, without the program's name. Thrown
    by every part of the release tool and caught once, in main.
*/
class ReleaseError : public std::runtime_error
{
public:
    explicit ReleaseError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace Kovalen::Release
