// Feeds arbitrary bytes through the path a resources answer takes: JSON text to a property tree,
// the envelope check, the description factory and the version and OS rules.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "JsonReader.h"
#include "ProductDescription.h"
#include "ProductDescriptionFactory.h"
#include "ProductResources.h"

using namespace Kovalen::UpdateManager;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The factory and Show print to standard output; libFuzzer reports on standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::property_tree::ptree answer;
    try
    {
        JsonReader::Read(std::string(reinterpret_cast<const char*>(data), size), answer);
    }
    catch (const boost::property_tree::ptree_error&)
    {
        return 0;
    }

    const ProductResources resources(answer);
    if (!resources.IsValidResources())
        return 0;
    resources.Show();

    const boost::property_tree::ptree& properties = resources.GetProductProperties();
    for (const std::string& sku : {std::string("SKU"), properties.get<std::string>("product_sku", "")})
    {
        ProductDescription description;
        ProductDescriptionFactory factory;
        if (!factory.Create(sku, "not_installed", properties, description))
            continue;
        const std::uint64_t latest = ProductDescription::StringVersionToInt(description.version);
        const std::uint64_t local = ProductDescription::StringVersionToInt(description.localVersion);
        if (local > latest)
            __builtin_trap(); // "not_installed" must compare below every version
        description.IsOsSupported();
    }
    return 0;
}
