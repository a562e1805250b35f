/*
 * Builds the JSON release document from the release options and the package's facts, keeping keys
 * in insertion order. It also gives the relative path the document is published at.
 */
#include "ReleaseDocument.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <sstream>

#include "ProductResources.h"
#include "ReleaseOptions.h"

namespace Kovalen::Release
{

std::string ReleaseDocument::Json(const ReleaseOptions& options, const std::string& permalink,
                                  std::uint64_t size, const std::string& checksum, const Chunked* chunked)
{
    using Poco::JSON::Object;
    // JSON_PRESERVE_KEY_ORDER keeps keys in the order they are set, so the same inputs give the
    // same text.
    Object::Ptr productPage = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
    productPage->set("href", options.productPage);
    Object::Ptr links = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
    links->set("product_page", productPage);

    Object::Ptr product = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
    product->set("product_sku", options.sku);
    product->set("name", options.name);
    product->set("permalink", permalink);
    product->set("version", options.version);
    product->set("links", links);
    product->set("resources_site_link", options.productPage);
    product->set("platform_min_version", options.osMin);
    product->set("platform_max_version", options.osMax);
    product->set("platform_display_version", options.osDisplay);
    product->set("size", size);
    product->set("checksum", checksum);
    // The chunked object is written only when a chunked form exists; a null pointer leaves the key
    // out.
    if (chunked != nullptr)
    {
        Object::Ptr form = new Object(Poco::JSON_PRESERVE_KEY_ORDER);
        form->set("href", chunked->href);
        form->set("header_size", chunked->headerSize);
        form->set("header_sha256", chunked->headerSha256);
        product->set("chunked", form);
    }

    // The document lists exactly one resource, which is why total is 1.
    Poco::JSON::Array::Ptr resources = new Poco::JSON::Array();
    resources->add(product);
    Object document(Poco::JSON_PRESERVE_KEY_ORDER);
    document.set("total", 1);
    document.set("resources", resources);

    std::ostringstream text;
    // Indented by 2 spaces and ended with a newline.
    document.stringify(text, 2);
    text << "\n";
    return text.str();
}

std::string ReleaseDocument::RelativePath(const std::string& sku)
{
    // The same path the updater asks for, without its leading slash.
    return UpdateManager::ProductResources::CreatePath(sku, "mac", "latest").substr(1);
}

} // namespace Kovalen::Release
