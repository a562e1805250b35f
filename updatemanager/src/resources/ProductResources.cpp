/*
 * Validates a resources answer and keeps its first entry. Init resets the state, reads "total" and
 * the "resources" children, and accepts the answer only when their counts match; parse errors are
 * logged instead of thrown. Show prints a tree recursively, indenting one space per level.
 */
#include "ProductResources.h"

#include <exception>
#include <iostream>

#include "Log.h"

namespace Kovalen::UpdateManager
{

ProductResources::ProductResources(const boost::property_tree::ptree& resources)
{
    Init(resources);
}

void ProductResources::Init(const boost::property_tree::ptree& resources)
{
    // Resetting first means that a second Init with a bad answer does not leave the previous
    // product in place.
    mValidResources = false;
    mProductProperties.clear();
    try
    {
        const int total = resources.get<int>("total");
        const boost::property_tree::ptree& entries = resources.get_child("resources");
        // An announced total of 2 with 2 entries is valid, while 3 announced with 2 present is
        // logged as an error.
        const int count = static_cast<int>(entries.size());
        if (count == 0)
        {
            buildLog("update_manager", ELogLevel::Warning, "Resource is empty");
        }
        else if (count == total)
        {
            // Only the first entry is kept, even when total and count are both greater than one.
            mProductProperties = entries.front().second;
            mValidResources = true;
        }
        else
        {
            buildLog("update_manager", ELogLevel::Error, "Invalid resources: ", "got ", count, " while ",
                     "total indicates ", total);
        }
    }
    catch (const std::exception& e)
    {
        buildLog("update_manager", ELogLevel::Error, "Error in resource parsing: ", e.what());
    }
    catch (...)
    {
        buildLog("update_manager", ELogLevel::Error, "Unknown error in resource parsing");
    }
}

std::string ProductResources::CreatePath(const std::string& sku, const std::string& platform,
                                         const std::string& version)
{
    return "/api/resources/soft/" + sku + "/" + platform + "/" + version;
}

void ProductResources::Show() const
{
    Show("", mProductProperties, 0);
}

void ProductResources::Show(const std::string& name, const boost::property_tree::ptree& tree, int depth) const
{
    const std::string indent(static_cast<std::size_t>(depth > 0 ? depth : 0), ' ');
    std::cout << indent << "+" << name << " : " << tree.data() << " {\n";
    for (const auto& child : tree)
        Show(child.first, child.second, depth + 1);
    std::cout << indent << "}\n";
    std::cout.flush();
}

} // namespace Kovalen::UpdateManager
