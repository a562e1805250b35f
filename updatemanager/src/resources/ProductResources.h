#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Kovalen::UpdateManager
{

/** The resources server's answer for one product: checks its envelope (the announced "total"
    against the entries of "resources") and keeps a copy of the first entry.

    Built by the update manager on its own thread for every answer and dropped afterwards. A bad
    answer never throws: it is logged in category "update_manager" and IsValidResources() stays
    false.
*/
class ProductResources
{
public:
    explicit ProductResources(const boost::property_tree::ptree& resources);

    /** Checks the envelope and takes the first entry when the count matches "total". */
    void Init(const boost::property_tree::ptree& resources);

    /** "/api/resources/soft/" + sku + "/" + platform + "/" + version; nothing is escaped. */
    static std::string CreatePath(const std::string& sku, const std::string& platform,
                                  const std::string& version);

    bool IsValidResources() const { return mValidResources; }

    /** The first entry of "resources"; empty unless the answer is valid. */
    const boost::property_tree::ptree& GetProductProperties() const { return mProductProperties; }

    /** Print the product properties, or any tree, to standard output for diagnosis. */
    void Show() const;
    void Show(const std::string& name, const boost::property_tree::ptree& tree, int depth) const;

private:
    bool mValidResources = false;
    boost::property_tree::ptree mProductProperties;
};

} // namespace Kovalen::UpdateManager
