/*
 * Builds the resources server's JSON answer for one product by joining strings: a one-entry
 * resources list with the fixed fields, plus size, checksum and platform_max_version only when
 * each is non-empty.
 */
#include "ProductDocument.h"

namespace Kovalen::Test
{

std::string ProductDocument::Json() const
{
    std::string json = "{\"total\": 1, \"resources\": [{\"product_sku\": \"" + sku + "\", \"name\": \"" +
                       name + "\", \"permalink\": \"" + permalink + "\", \"version\": \"" + version +
                       "\", \"resources_site_link\": \"http://example.invalid/product\"";
    if (!size.empty())
        json += ", \"size\": \"" + size + "\"";
    if (!checksum.empty())
        json += ", \"checksum\": \"" + checksum + "\"";
    if (!platformMax.empty())
        json += ", \"platform_max_version\": \"" + platformMax + "\"";
    return json + "}]}";
}

} // namespace Kovalen::Test
