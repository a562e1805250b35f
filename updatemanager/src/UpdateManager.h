#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <set>
#include <string>

#include "EventSource.h"
#include "ProductEvents.h"
#include "ProductModel.h"
#include "Scanner.h"

namespace Kovalen::UpdateManager
{

/** Keeps one ProductModel per product and moves each through its update: it combines the
    installed versions found by the scanner with the latest releases described by the resources
    server, starts and polls downloads and installations, and announces every change through its
    three event sources.

    Everything runs on the owner's thread (the window's message thread): requests to the server
    are synchronous, events are delivered before an operation returns, and listeners may call
    back into the manager. Failures are logged and become a product's status; only GetProduct
    throws (std::out_of_range for an unknown SKU).
*/
class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>
{
public:
    using Descriptions = std::map<std::string, ProductDescription>;
    using ProductMap = std::map<std::string, ProductModel>;

    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;

    /** resourcesHost is put in front of every request path, e.g. "updates.example.com:8080". */
    UpdateManager(const std::string& scannerDefinitionPath, const std::string& resourcesHost);

    /** Ends the install thread; each product's download worker ends with its last model. */
    ~UpdateManager() override;

    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Product information and update cycle.

    /** Merges descriptions into the product models, creating the new ones. */
    void Update(Descriptions descriptions);

    /** Rescans one product and asks the server about it; other products are left alone. */
    void Update(const std::string& sku);

    /** Rescans every defined product, asks the server, drops products no longer reported. */
    void Update();

    /** Asks the server about one product whose installed version the caller knows; no scan. */
    void Create(const std::string& sku, const std::string& localVersion);

    /** Same as Update(). */
    void Create();

    /** Products reported even when the scanner does not find them installed. */
    void SetAdditionalProducts(const std::set<std::string>& skus);

    /** When false the server is not asked. */
    void SetOnlineMode(bool online);

    /** Asks the server about every product of localVersions (SKU to installed version), stopping
        at the first connection error. Returns one description per entry; a product the server did
        not describe keeps only its SKU and local version. Blocks on the network.
    */
    Descriptions ProcessProductInfo(const std::map<std::string, std::string>& localVersions);

    /** Dumps every product at debug level; builds nothing unless "update_manager" is at debug. */
    void LogData() const;

    /** The file in the downloads folder that receives the installer at url, named by the last
        segment of the URL's path (query and fragment play no part). Empty when that name does not
        end in ".dmg" or ".pkg" (in any case): nothing else in the folder, a folder or a file of the
        user's, is ever written.
    */
    boost::filesystem::path GetOutputFileFromUrl(const std::string& url) const;

    /** Throws std::out_of_range for an unknown SKU. */
    const ProductModel& GetProduct(const std::string& sku) const;

    /** The model at index in SKU order; 0 <= index < Count(). */
    const ProductModel& Product(int index) const;

    std::size_t Count() const { return mProducts.size(); }

    const ProductMap& Products() const { return mProducts; }

    // State processing and commands.

    /** One pass of the state machine over all products: progress, pauses, errors, completed
        downloads (confirm file), hand-over of requested installations.
    */
    void ProcessState();

    /** Takes back at most one installer finished by the install thread and refreshes its product. */
    void ProcessCompletedInstallers();

    /** Starts every product that can start. */
    void LaunchDownload();

    /** Starts (force: restarts from byte 0) one product's download; true when one was started. */
    bool LaunchDownload(const std::string& sku, bool force);

    /** Asks the product's download to stop; with wait, blocks until the running job ended.
        False for an unknown SKU.
    */
    bool StopDownload(const std::string& sku, bool wait);

    /** Stops and waits, deletes the download file and its confirm file, recomputes the status.
        False for an unknown SKU or when a file cannot be deleted.
    */
    bool CancelDownload(const std::string& sku);

    /** True while the product's download job is transferring. */
    bool IsDownloading(const std::string& sku) const;

    /** Requests the installation of an available installer (silent: unattended); true when
        requested. The next ProcessState hands it to the install thread.
    */
    bool LaunchInstall(const std::string& sku, bool silent);

private:
    void NotifyProductChanged(const std::string& sku);

    /** Installation requested or on the install thread: nothing of the installer may change
        (status computation, URL and file, cancel, a second installation) until it is taken back.
    */
    bool IsInstallScheduled(const ProductModel& model) const;

    /** Recomputes the status, unless an installation is scheduled. */
    void Recompute(ProductModel& model);

    /** The file for sku's installer at url: empty when the URL names no installer or another
        product already downloads to a file of that name.
    */
    boost::filesystem::path DownloadFileFor(const std::string& sku, const std::string& url) const;

    /** The one rule for an installer without a download file of its own: it cannot be downloaded,
        so the product is a "download error", with a line saying why. True when there is a file.
    */
    bool HasDownloadFile(const std::string& sku, ProductModel& model);

    /** Queues the download and sets "download in progress"; false when there is no download file. */
    bool StartDownload(const std::string& sku, ProductModel& model);
    void ProcessDownload(const std::string& sku, ProductModel& model);

    Scanner mScanner;
    std::string mResourcesHost;
    ProductMap mProducts;
    std::set<std::string> mAdditionalProducts;
    bool mOnlineMode = true;
    // Installers handed to the install thread and not yet taken back; their models stay in mProducts.
    std::set<const Installer*> mInstalling;
};

} // namespace Kovalen::UpdateManager
