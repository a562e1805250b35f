#pragma once

#include <cstdint>
#include <string>

namespace Kovalen::Release
{

struct ReleaseOptions;

/** The resources answer document of one release: the JSON text the updater receives when it asks
    the resources server for the latest release of the SKU. Stateless; any thread.
*/
class ReleaseDocument
{
public:
    /** The document for the image at permalink with the given size and MD5; every text is
        escaped as JSON requires. Numbers ("total", "size") are written as JSON numbers.
    */
    static std::string Json(const ReleaseOptions& options, const std::string& permalink, std::uint64_t size,
                            const std::string& checksum);

    /** The document's path below the output folder: "api/resources/soft/SKU/mac/latest". */
    static std::string RelativePath(const std::string& sku);
};

} // namespace Kovalen::Release
