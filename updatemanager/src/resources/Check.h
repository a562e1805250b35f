#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kovalen::UpdateManager::Check
{

/** Bytes read from a file per step of ComputeChecksum. */
constexpr std::size_t kMD5BufferSize = 8192;

/** Size in bytes of the file at path (symbolic links followed).
    Returns 0 when there is nothing to measure: the path is missing, is a directory, or cannot be
    queried. Never throws; safe on any thread.
*/
std::int64_t ComputeSize(boost::filesystem::path path);

/** MD5 (RFC 1321) of the file at path as 32 lower-case hexadecimal digits.
    Returns an empty text when the path does not exist or its status cannot be queried; a file that
    exists but cannot be read gives the MD5 of empty input. Blocks while reading the file in
    kMD5BufferSize steps through one heap buffer. Never throws; safe on any thread.
*/
std::string ComputeChecksum(boost::filesystem::path path);

} // namespace Kovalen::UpdateManager::Check
