#pragma once

#include <boost/filesystem/path.hpp>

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
    /** The image's chunked form, announced in the optional object "chunked" beside the image's
        fields: {"href": URL, "header_size": BYTES, "header_sha256": HEX}. header_size counts the
        zchunk lead and header, the bytes that header_sha256 covers, so a client can check the
        index before it trusts a chunk digest in it.
    */
    struct Chunked
    {
        boost::filesystem::path path; // where it is published
        std::string href;
        std::uint64_t size = 0;
        std::uint64_t headerSize = 0;
        std::string headerSha256;
        std::uint64_t chunks = 0;
    };

    /** The document for the image at permalink with the given size and MD5, and its chunked form
        when given; every text is escaped as JSON requires. Numbers ("total", "size",
        "header_size") are written as JSON numbers.
    */
    static std::string Json(const ReleaseOptions& options, const std::string& permalink, std::uint64_t size,
                            const std::string& checksum, const Chunked* chunked = nullptr);

    /** The document's path below the output folder: "api/resources/soft/SKU/mac/latest". */
    static std::string RelativePath(const std::string& sku);
};

} // namespace Kovalen::Release
