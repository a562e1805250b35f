#pragma once

#include <string>

namespace Kovalen::UpdateManager
{

/** The product list was brought up to date. */
struct ProductListChangedEvent
{
};

/** The model of the product with this SKU changed. */
struct ProductChangedEvent
{
    std::string sku;
};

/** Progress of a product's download; complete is true once the download has finished. */
struct DownloadProgressEvent
{
    std::string sku;
    double progress = 0.0;
    bool complete = false;
};

} // namespace Kovalen::UpdateManager
