#pragma once

#include <cstdint>
#include <string>

namespace Kovalen::UpdateManager
{

/** What the resources server and the local scan know of one product: a plain value that any
    thread may copy. Filled by ProductDescriptionFactory from the server's answer; a
    default-constructed description has every text empty and size 0.
*/
class ProductDescription
{
public:
    /** Where the release's chunked form lies and what vouches for its header. Optional: a document
        without it, or with a malformed one, leaves it empty and the image is downloaded whole.
    */
    struct ChunkedForm
    {
        std::string href;           // absolute URL of the chunked file
        std::uint64_t headerSize = 0; // bytes of its header, lead included
        std::string headerSha256;   // lower-case hex digest of that header

        bool IsSet() const { return !href.empty(); }
    };

    ProductDescription() = default;
    ProductDescription(const ProductDescription&) = default;
    ProductDescription(ProductDescription&&) = default;
    ProductDescription& operator=(const ProductDescription&) = default;
    ProductDescription& operator=(ProductDescription&&) = default;
    ~ProductDescription() = default;

    /** The comparable number of a version text: up to four dot-separated 16-bit components
        packed from the top (1.2 gives 1 << 48 | 2 << 32). Components after the fourth are not
        looked at. 0 when the text is no valid version (fewer than two components, or a
        component that is not an optionally signed decimal number of at most 65535).
    */
    static std::uint64_t StringVersionToInt(const std::string& version);

    /** Whether the running OS lies within platformMinVersion .. platformMaxVersion (a maximum
        admits every later component: 10.11 admits 10.11.x). An OS whose version is unknown
        counts as supported.
    */
    bool IsOsSupported() const;

    std::string localVersion;
    std::string name;
    std::string sku;
    std::string version;
    std::string permalink;
    std::string productPage;
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    std::uint64_t size = 0;
    std::string checksum;
    ChunkedForm chunked;
};

} // namespace Kovalen::UpdateManager
