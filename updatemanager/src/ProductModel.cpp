/*
 * Builds a product's model with a new download worker named after the product, and copies models
 * so that copies share that worker.
 */
#include "ProductModel.h"

namespace Kovalen::UpdateManager
{

ProductModel::ProductModel(const ProductDescription& productDescription)
    : description(productDescription)
    , downloader(std::make_shared<DownloaderBackgrounder>(productDescription.name))
{
}

ProductModel& ProductModel::operator=(const ProductModel& other)
{
    if (this != &other)
    {
        description = other.description;
        installer = other.installer;
        // The pointer is shared, so both models drive one download worker.
        downloader = other.downloader;
    }
    return *this;
}

} // namespace Kovalen::UpdateManager
