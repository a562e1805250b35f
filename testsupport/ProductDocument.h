#pragma once

#include <string>

namespace Kovalen::Test
{

/** The answer document the resources server gives for one product, as tests publish it on their
    local server. Empty optional fields are left out of the document.
*/
struct ProductDocument
{
    std::string sku;
    std::string name = "Product";
    std::string permalink;
    std::string version = "2.0.0";
    std::string size;
    std::string checksum;
    std::string platformMax;

    std::string Json() const;
};

} // namespace Kovalen::Test
