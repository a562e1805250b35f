#include "ProductDescriptionFactory.h"

#include <boost/optional.hpp>

#include <exception>
#include <iostream>

namespace Kovalen::UpdateManager
{

namespace
{
// "size" is a byte count: a whole number that fits 64 bits. The stream conversion the tree uses
// would turn "-1" into 2^64 - 1, so a sign is refused before it.
std::uint64_t ReadSize(const boost::property_tree::ptree& properties)
{
    const boost::optional<std::string> text = properties.get_optional<std::string>("size");
    if (!text || text->find('-') != std::string::npos)
        return 0;
    return properties.get<std::uint64_t>("size", 0);
}
} // namespace

bool ProductDescriptionFactory::Create(const std::string& sku, const std::string& localVersion,
                                       const boost::property_tree::ptree& properties,
                                       ProductDescription& description)
{
    try
    {
        if (properties.get<std::string>("product_sku") != sku)
            return false;

        description.sku = sku;
        description.localVersion = localVersion;
        description.name = properties.get<std::string>("name");
        description.permalink = properties.get<std::string>("permalink");
        description.version = properties.get<std::string>("version");
        description.productPage = properties.get<std::string>("links.product_page.href", "");
        if (description.productPage.empty())
            description.productPage = properties.get<std::string>("resources_site_link");
        description.platformMinVersion = properties.get<std::string>("platform_min_version", "");
        description.platformMaxVersion = properties.get<std::string>("platform_max_version", "");
        description.platformDisplayVersion = properties.get<std::string>("platform_display_version", "");
        description.size = ReadSize(properties);
        description.checksum = properties.get<std::string>("checksum", "");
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
