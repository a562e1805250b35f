#pragma once

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <utility>

#include "VersionFinderSet.h"

namespace Kovalen::UpdateManager
{

/** Finds which products are installed, and in which version, by the rules of a scanner definition
    file (JSON: "scanner" lists products with "name", "sku" and "rules").

    Owned by the update manager and used on its thread only; no locks. Loading never throws: a
    missing or broken definition is logged in category "update_manager" and leaves the products
    loaded so far. A scan may block on the file system.
*/
class Scanner
{
public:
    explicit Scanner(const std::string& path);

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    /** Reads the definition file at path and adds its products. True when the file was read and
        parsed, even if it has no "scanner" member.
    */
    bool Load(const std::string& path);

    /** Appends the finders for rules (a "rules" node) to the product's set; unknown or malformed
        rules are logged and skipped. The product gets an entry even when every rule is rejected.
    */
    void AddProduct(const std::string& sku, const boost::property_tree::ptree& rules);

    bool IsInitialized() const { return mInitialized; }
    bool HasDefinition(const std::string& sku) const { return mProducts.count(sku) != 0; }

    /** (sku, version) when the product's item exists (version may then be "unknown"); two empty
        texts otherwise.
    */
    std::pair<std::string, std::string> Scan(const std::string& sku) const;

    /** SKU to version of every defined product that is found. */
    std::map<std::string, std::string> Scan() const;

private:
    std::map<std::string, VersionFinderSet> mProducts;
    bool mInitialized = false;
};

} // namespace Kovalen::UpdateManager
