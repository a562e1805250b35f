#pragma once

#include <memory>

#include "Downloader.h"
#include "Installer.h"
#include "ProductDescription.h"

namespace Kovalen::UpdateManager
{

/** The update manager's record of one product: what is known of it, its installer job (which
    holds the product's status) and its download worker.

    Copies share one downloader; the worker ends with the last model that refers to it. The
    installer is held by value: while the install thread runs it, the model must stay where it is.
    Used on the manager's thread only.
*/
struct ProductModel
{
    ProductModel() = default;

    /** Copies the description, starts with a default installer and creates the product's download
        worker, named after the product.
    */
    explicit ProductModel(const ProductDescription& productDescription);

    ProductModel(const ProductModel& other) = default;

    /** Copies description and installer and shares the other model's downloader. */
    ProductModel& operator=(const ProductModel& other);

    ProductDescription description;
    Installer installer;
    std::shared_ptr<DownloaderBackgrounder> downloader;
};

} // namespace Kovalen::UpdateManager
