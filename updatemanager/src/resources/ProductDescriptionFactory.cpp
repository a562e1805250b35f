/*
 * Builds a ProductDescription from one product's property tree. Create checks the SKU, copies the
 * required keys (whose lookups throw when a key is absent) and the optional ones, and hands the
 * size and the chunked form to helpers that validate them. Create catches every exception, so a
 * missing key ends in false with the message on standard output.
 */
#include "ProductDescriptionFactory.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>

#include "Log.h"
#include "stlutils.h"

namespace Kovalen::UpdateManager
{

namespace
{
// "size" is a byte count: a whole number that fits 64 bits. The stream conversion the tree uses
// would turn "-1" into 2^64 - 1, so a sign is refused before it.
std::uint64_t ReadSize(const boost::property_tree::ptree& properties)
{
    const boost::optional<std::string> text = properties.get_optional<std::string>("size");
    // A missing size, or a text with a minus sign anywhere, gives 0; get with a default also
    // returns 0 for text it cannot convert.
    if (!text || text->find('-') != std::string::npos)
        return 0;
    return properties.get<std::uint64_t>("size", 0);
}

// The optional "chunked" object. Anything malformed leaves the description without a chunked form
// (the image is then downloaded whole), with one line saying why.
ProductDescription::ChunkedForm ReadChunkedForm(const boost::property_tree::ptree& properties)
{
    ProductDescription::ChunkedForm form;
    const boost::optional<const boost::property_tree::ptree&> node = properties.get_child_optional("chunked");
    if (!node)
        return form;
    const std::string href = node->get<std::string>("href", "");
    const std::string size = node->get<std::string>("header_size", "");
    std::string digest = node->get<std::string>("header_sha256", "");
    // The digest is lower-cased before the check, so upper-case hex is accepted and stored in
    // lower case.
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto isDigit = [](unsigned char c) { return std::isdigit(c) != 0; };
    const auto isHex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    // Allowing at most 19 digits keeps the number below 10^19, which fits in 64 bits, so neither
    // stoull call below can throw out_of_range.
    const bool sizeOk = !size.empty() && size.size() <= 19 && std::all_of(size.begin(), size.end(), isDigit);
    // 64 hex digits is the length of a SHA-256 digest written in hex.
    const bool digestOk = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), isHex);
    const bool hrefOk = stlutils::starts_with_nocase(href, "http://") || stlutils::starts_with_nocase(href, "https://");
    // A header size of zero is refused as well, even though it passed the digit check.
    if (!hrefOk || !sizeOk || !digestOk || std::stoull(size) == 0)
    {
        buildLog("update_manager", ELogLevel::Warning,
                 "Ignoring a malformed chunked form in the product description");
        return form;
    }
    form.href = href;
    form.headerSize = std::stoull(size);
    form.headerSha256 = digest;
    return form;
}
} // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, const std::string& localVersion,
                                       const boost::property_tree::ptree& properties,
                                       ProductDescription& description)
{
    try
    {
        // A missing product_sku throws and ends in false; a different SKU returns before
        // description is touched.
        if (properties.get<std::string>("product_sku") != sku)
            return false;

        description.sku = sku;
        description.localVersion = localVersion;
        description.name = properties.get<std::string>("name");
        description.permalink = properties.get<std::string>("permalink");
        description.version = properties.get<std::string>("version");
        description.productPage = properties.get<std::string>("links.product_page.href", "");
        // links.product_page.href is preferred; resources_site_link is required only when that key
        // is absent or empty.
        if (description.productPage.empty())
            description.productPage = properties.get<std::string>("resources_site_link");
        description.platformMinVersion = properties.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = properties.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = properties.get<std::string>("platform_display_version", "");
        description.size = ReadSize(properties);
        description.checksum = properties.get<std::string>("checksum", "");
        description.chunked = ReadChunkedForm(properties);
        return true;
    }
    catch (const std::exception& e)
    {
        std::cout << e.what() << "\n";
        std::cout.flush();
        return false;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace Kovalen::UpdateManager
