#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kovalen::Helper
{

/** What the maker signed about a package, read from the trusted comment of its signature:
    space-separated key=value pairs among which "sku=SKU version=VERSION size=BYTES". Other pairs
    may follow (updater-release adds the time and the file name) and are ignored.

    Only sound once the global signature over the trusted comment has been verified. A plain
    value; any thread.
*/
struct PackageFacts
{
    std::string sku;
    std::string version;
    std::uint64_t size = 0;

    /** False, with error set to one line, when a pair is malformed, a fact is missing, given
        twice or out of its rules (SKU: [A-Za-z0-9._-], not "." or ".."; version: two to four
        dot-separated numbers up to 65535, not all zero; size: a decimal number of bytes, 1 to
        maxSize).
    */
    static bool Parse(std::string_view comment, std::uint64_t maxSize, PackageFacts& facts,
                      std::string& error);

    /** The version as the updater compares it: four 16-bit components, the first one highest,
        missing ones zero. 0 for a version that breaks the rule above.
    */
    static std::uint64_t VersionNumber(std::string_view version);
};

} // namespace Kovalen::Helper
