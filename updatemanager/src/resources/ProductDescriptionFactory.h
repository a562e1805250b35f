#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

#include "ProductDescription.h"

namespace Kovalen::UpdateManager
{

/** Turns the product properties of a resources answer into a ProductDescription. Holds nothing;
    the update manager makes one per product on its own thread. Create is virtual so that an
    embedding application may read its own keys.
*/
class ProductDescriptionFactory
{
public:
    /** Fills description (expected default-constructed) from properties. Returns false without
        touching it when "product_sku" is not sku, and false after printing the tree library's
        message to standard output when a required key is missing; fields read before the
        failure stay set. Never throws.
    */
    virtual bool Create(const std::string& sku, const std::string& localVersion,
                        const boost::property_tree::ptree& properties, ProductDescription& description);
};

} // namespace Kovalen::UpdateManager
