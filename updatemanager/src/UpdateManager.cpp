/*
 * Tracks each product from the installed version the scanner finds, and the latest release the
 * resources server describes, to a downloaded and installed update. Update paths feed
 * ProcessProductInfo's descriptions into Update(Descriptions), which creates or refreshes the
 * models in mProducts and picks each one's download file. The owner drives the cycle with
 * LaunchDownload or LaunchInstall and calls ProcessState and ProcessCompletedInstallers again and
 * again. ProcessState polls each model's downloader and hands requested installations to the
 * install thread, recording the installer's address in mInstalling. ProcessCompletedInstallers
 * takes that installer back and refreshes its product; until then IsInstallScheduled keeps the
 * model from being erased or altered.
 */
#include "UpdateManager.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <sstream>

#include "ChunkCache.h"
#include "HttpResourceClient.h"
#include "InstallThread.h"
#include "Log.h"
#include "ProductDescriptionFactory.h"
#include "ProductResources.h"
#include "Timing.h"

namespace Kovalen::UpdateManager
{
namespace
{
// Used for every log line here and as the category whose level LogData checks.
const char* const kCategory = "update_manager";
// The local version given to a product that is reported without being found installed, in both
// Update overloads.
const char* const kNotInstalled = "not_installed";

// States in which the installer keeps its URL and file when the server announces another one: a
// download under way or resumable, or an installation requested or running.
bool KeepsDownloadFile(UpdateStatus status)
{
    // Other states, such as UpdateNeeded or DownloadError, let Update point the installer at the
    // newly announced link.
    return status == DownloadInProgress || status == DownloadPaused || status == InstallerStart ||
           status == InstallInProgress;
}

// The file name of a download link: the last segment of its path, without query and fragment
// (a signed link's query, or a fragment, must not name the file). Empty when the link has no path:
// its host is no file name.
std::string FileNameOfLink(const std::string& url)
{
    const std::string beforeQuery = url.substr(0, url.find_first_of("?#"));
    const std::string::size_type schemeEnd = beforeQuery.find("://");
    const std::string::size_type authority = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    if (beforeQuery.find('/', authority) == std::string::npos)
        return {};
    return beforeQuery.substr(beforeQuery.rfind('/') + 1);
}

// A name this system installs: a disk image or a package, extension in any case, with a stem.
bool IsInstallerName(const std::string& name)
{
    // Four characters or fewer can be no more than the extension, e.g. ".dmg", which has no stem;
    // "a.DMG" (5) passes.
    if (name.size() <= 4)
        return false;
    const std::string extension = name.substr(name.size() - 4);
    return boost::algorithm::iequals(extension, ".dmg") || boost::algorithm::iequals(extension, ".pkg");
}

// Whether two download files are one. Compared without regard to case: on a file system that
// ignores case (the usual one for a user's downloads on macOS) they would be one file.
bool SameFile(const boost::filesystem::path& a, const boost::filesystem::path& b)
{
    // An empty first path never matches, so products without a file never clash with each other or
    // with an empty lookup.
    return !a.empty() && boost::algorithm::iequals(a.string(), b.string());
}
} // namespace

UpdateManager::UpdateManager(const std::string& scannerDefinitionPath, const std::string& resourcesHost)
    : mScanner(scannerDefinitionPath), mResourcesHost(resourcesHost)
{
    buildLog(kCategory, ELogLevel::Info, " Initialize UpdateManager");
}

UpdateManager::~UpdateManager()
{
    buildLog(kCategory, ELogLevel::Info, " Terminate UpdateManager");
    InstallThread::getInstance();
    InstallThread::destroyInstance();
}

void UpdateManager::SetAdditionalProducts(const std::set<std::string>& skus)
{
    // Read by both Update overloads only; existing models change on the next update.
    mAdditionalProducts = skus;
}

void UpdateManager::SetOnlineMode(bool online)
{
    // Read only by ProcessProductInfo; offline, each description carries just its SKU and local
    // version.
    mOnlineMode = online;
}

void UpdateManager::Update(const std::string& sku)
{
    // The scanner returns the product's key and installed version; an empty key means it was not
    // found.
    const std::pair<std::string, std::string> found = mScanner.Scan(sku);
    std::map<std::string, std::string> localVersions;
    // Found: the scanned version. Not found but additional: "not_installed". Neither: an empty
    // map, so Update(Descriptions) changes no model but still logs and fires the list-changed
    // event.
    if (!found.first.empty())
        localVersions[found.first] = found.second;
    else if (mAdditionalProducts.count(sku) != 0)
        localVersions[sku] = kNotInstalled;
    // Unlike Update(), this removes no product.
    Update(ProcessProductInfo(localVersions));
}

void UpdateManager::Update()
{
    buildLog(kCategory, ELogLevel::Info, "Create update manager data");
    // emplace keeps a version the scanner found for the same SKU over "not_installed".
    std::map<std::string, std::string> localVersions = mScanner.Scan();
    for (const std::string& sku : mAdditionalProducts)
        localVersions.emplace(sku, kNotInstalled);

    Descriptions descriptions = ProcessProductInfo(localVersions);
    // A product dropped here gets no ProductChangedEvent; only the list-changed event fired by
    // Update(Descriptions) announces it.
    for (auto it = mProducts.begin(); it != mProducts.end();)
    {
        // The install thread works on the installer inside the model until it is taken back.
        if (descriptions.count(it->first) == 0 && mInstalling.count(&it->second.installer) == 0)
            it = mProducts.erase(it);
        else
            ++it;
    }
    Update(std::move(descriptions));
}

void UpdateManager::Create(const std::string& sku, const std::string& localVersion)
{
    // Neither the scanner nor the additional products are consulted; the caller's version is used
    // as given.
    Update(ProcessProductInfo({{sku, localVersion}}));
}

void UpdateManager::Create()
{
    Update();
}

UpdateManager::Descriptions
UpdateManager::ProcessProductInfo(const std::map<std::string, std::string>& localVersions)
{
    CTiming timing("ProcessProductInfo", true);
    buildLog(kCategory, ELogLevel::Info, " Getting descriptions for all products");

    // Every requested SKU first gets a bare description, so offline mode, a failed request or bad
    // data still leave an entry with its SKU and local version.
    Descriptions result;
    for (const auto& [sku, localVersion] : localVersions)
    {
        ProductDescription description;
        description.localVersion = localVersion;
        description.sku = sku;
        result.emplace(sku, description);
    }
    if (!mOnlineMode)
        return result;

    // One client serves all requests; its GetResult after a failed Get tells a connection error
    // from a bad response.
    HttpResourceClient client;
    for (const auto& [sku, localVersion] : localVersions)
    {
        // The path asks for the latest release for platform "mac"; mResourcesHost is put in front
        // as given, with nothing inserted between.
        const std::string request = mResourcesHost + ProductResources::CreatePath(sku, "mac", "latest");
        boost::property_tree::ptree tree;
        bool received = false;
        try
        {
            received = client.Get(request, tree, {});
        }
        catch (const std::exception&)
        {
            // A request the URL parser rejects (odd bytes in the SKU) is this product's failure only.
            received = false;
        }
        if (!received)
        {
            // A connection error ends the loop: the remaining SKUs are not asked and keep their
            // bare descriptions.
            if (client.GetResult() == kResultConnectionError)
            {
                buildLog(kCategory, ELogLevel::Error, " Could not connect to resources server.");
                break;
            }
            buildLog(kCategory, ELogLevel::Error, " Could not get product information for ", sku,
                     ": invalid response (no response or invalid json format");
            // Any other failure skips only this SKU.
            continue;
        }

        const ProductResources resources(tree);
        // Well-formed JSON may still lack the expected resource data; the product then keeps its
        // bare description.
        if (!resources.IsValidResources())
        {
            buildLog(kCategory, ELogLevel::Warning, " Could not get product information for ", sku,
                     ": invalid resource data");
            continue;
        }

        ProductDescriptionFactory factory;
        ProductDescription description;
        // Stored under description.sku, which replaces the bare entry when it equals the requested
        // SKU.
        if (factory.Create(sku, localVersion, resources.GetProductProperties(), description))
        {
            result[description.sku] = description;
        }
        else
        {
            buildLog(kCategory, ELogLevel::Warning, " Could not get product information for ", sku,
                     ": invalid description data");
        }
    }
    return result;
}

void UpdateManager::Update(Descriptions descriptions)
{
    // Models are matched by description.sku, not by the map key.
    for (const auto& [key, description] : descriptions)
    {
        const auto existing = mProducts.find(description.sku);
        if (existing != mProducts.end())
        {
            ProductModel& model = existing->second;
            // The description is replaced even while an install is scheduled; only the installer
            // is left untouched.
            model.description = description;
            if (IsInstallScheduled(model))
                continue; // the rest waits until the installer is back from the install thread
            // A product left without a file (its name was taken) tries again.
            if ((description.permalink != model.installer.GetDownloadURL() ||
                 model.installer.GetFile().empty()) &&
                !KeepsDownloadFile(model.installer.GetStatus()))
            {
                // Example: the link moves from ".../v1.dmg" to ".../v2.dmg" while the status is
                // UpdateNeeded, so the installer is repointed to "Downloads/v2.dmg". During
                // DownloadInProgress it keeps v1, and ProcessDownload asks for an update once v1
                // completes. An empty file from DownloadFileFor becomes DownloadError in
                // HasDownloadFile.
                model.installer.SetURLAndFile(description.permalink,
                                              DownloadFileFor(description.sku, description.permalink));
            }
            Recompute(model);
            // Only UpdateNeeded turns into OsNotSupported; a product already downloaded or
            // installed keeps its status.
            if (model.installer.GetStatus() == UpdateNeeded && !model.description.IsOsSupported())
                model.installer.SetStatus(OsNotSupported);
            // Existing products get no ProductChangedEvent on this path; only the final
            // list-changed event covers them.
            continue;
        }

        // The file is chosen before this model is inserted, so only other products' files can
        // clash with it.
        const boost::filesystem::path file = DownloadFileFor(description.sku, description.permalink);
        ProductModel model(description);
        try
        {
            // This constructor computes the status from the two versions and may throw; the catch
            // keeps the product listed with status Unknown.
            model.installer = Installer(description.permalink, file, Unknown, description.localVersion,
                                        description.version);
        }
        catch (const std::exception& error)
        {
            buildLog(kCategory, ELogLevel::Error, " Failed to compute the status of ", description.name, " (",
                     description.sku, "): ", error.what());
            model.installer = Installer(description.permalink, file, Unknown);
        }
        // A needed update with no file becomes DownloadError here, with the reason logged.
        if (model.installer.GetStatus() == UpdateNeeded)
            HasDownloadFile(description.sku, model);
        if (model.installer.GetStatus() == UpdateNeeded && !model.description.IsOsSupported())
            model.installer.SetStatus(OsNotSupported);
        // The map entry is default-constructed, then copy-assigned, so it shares the downloader
        // created for the local model and keeps the worker alive after the local model goes.
        mProducts[description.sku] = model;
        // New products are announced one by one, before the list-changed event.
        NotifyProductChanged(description.sku);
    }
    LogData();
    // Fired once per call, even when descriptions was empty.
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

void UpdateManager::LogData() const
{
    // With no level, or one above Debug, the debug lines would be dropped, so the dump is not
    // built at all.
    const std::optional<ELogLevel> level = CLog::getInstance()->GetCategoryLevel(kCategory);
    if (!level || *level > ELogLevel::Debug)
        return;

    buildLog(kCategory, ELogLevel::Debug, "  Local computed data:");
    for (const auto& [sku, model] : mProducts)
    {
        const ProductDescription& description = model.description;
        // MaskCredentials hides credentials in the URL before it reaches the log.
        buildLog(kCategory, ELogLevel::Debug, "Data for ", description.name, ":",
                 "\n  URL:            ", HttpClient::MaskCredentials(description.permalink),
                 "\n  SKU:            ", description.sku, "\n  Local version:  ", description.localVersion,
                 "\n  Latest Version: ", description.version,
                 "\n  Installer File: ", model.installer.GetFile().string(),
                 "\n  Status:         ", ToString(model.installer.GetStatus()));
    }
}

boost::filesystem::path UpdateManager::GetOutputFileFromUrl(const std::string& url) const
{
    // HOME replaces the leading "~": with HOME "/Users/a" the folder is "/Users/a/Downloads/".
    // Without HOME the literal "~" stays, and boost::filesystem does not expand it.
    std::string folder = "~/Downloads/";
    if (const char* home = std::getenv("HOME"))
        folder.replace(0, 1, home);

    const std::string name = FileNameOfLink(url);
    if (!IsInstallerName(name))
        return {};
    return boost::filesystem::path(folder) / name;
}

boost::filesystem::path UpdateManager::DownloadFileFor(const std::string& sku, const std::string& url) const
{
    boost::filesystem::path file = GetOutputFileFromUrl(url);
    // Each other product's current file is compared, ignoring case; the requesting SKU is skipped
    // so that a product keeps its own name when it is evaluated again.
    for (const auto& [other, model] : mProducts)
    {
        if (other != sku && SameFile(model.installer.GetFile(), file))
            return {};
    }
    return file;
}

const ProductModel& UpdateManager::GetProduct(const std::string& sku) const
{
    return mProducts.at(sku);
}

const ProductModel& UpdateManager::Product(int index) const
{
    // std::next walks the map node by node, so this is linear in index.
    return std::next(mProducts.begin(), index)->second;
}

void UpdateManager::NotifyProductChanged(const std::string& sku)
{
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{sku});
}

bool UpdateManager::IsInstallScheduled(const ProductModel& model) const
{
    // InstallerStart covers a request not yet handed over; mInstalling covers the time on the
    // install thread, when the installer's own status may already be final.
    return model.installer.GetStatus() == InstallerStart || mInstalling.count(&model.installer) != 0;
}

void UpdateManager::Recompute(ProductModel& model)
{
    // This keeps ComputeStatus from overwriting InstallerStart or a status the install thread is
    // setting.
    if (IsInstallScheduled(model))
        return;
    try
    {
        // On an exception the previous status stays and the file check below is skipped.
        model.installer.ComputeStatus(model.description.localVersion, model.description.version);
    }
    catch (const std::exception& error)
    {
        buildLog(kCategory, ELogLevel::Error, " Failed to compute the status of ", model.description.name,
                 " (", model.description.sku, "): ", error.what());
        return;
    }
    if (model.installer.GetStatus() == UpdateNeeded)
        HasDownloadFile(model.description.sku, model);
}

bool UpdateManager::HasDownloadFile(const std::string& sku, ProductModel& model)
{
    // A file already set is taken as usable; only an empty path is looked into.
    if (!model.installer.GetFile().empty())
        return true;

    // Nothing may be written where the URL points: a folder, a file that is no installer (it may be
    // the user's own), or the file of another product.
    const std::string& url = model.installer.GetDownloadURL();
    // The name is derived again only to explain the empty path; the outcome is DownloadError
    // whatever the reason.
    const std::string name = FileNameOfLink(url);
    std::string reason = "the URL names no installer file (.dmg or .pkg)";
    if (name.empty() || name == "." || name == "..")
    {
        reason = "the URL names no file";
    }
    else if (IsInstallerName(name))
    {
        reason = "the download file of another product has the same name";
        const boost::filesystem::path file = GetOutputFileFromUrl(url);
        for (const auto& [other, otherModel] : mProducts)
        {
            if (other != sku && SameFile(otherModel.installer.GetFile(), file))
                reason = "the download file of " + other + " has the same name";
        }
    }
    buildLog(kCategory, ELogLevel::Error, " No download file for ", model.description.name, " (", sku,
             "): ", reason, ": ", HttpClient::MaskCredentials(url));
    model.installer.SetStatus(DownloadError);
    return false;
}

bool UpdateManager::StartDownload(const std::string& sku, ProductModel& model)
{
    if (!HasDownloadFile(sku, model))
        return false;
    // The installer supplies URL, file and resume offset; the description supplies checksum, size
    // and chunk data.
    DownloaderBackgrounder::Data request;
    request.url = model.installer.GetDownloadURL();
    request.file = model.installer.GetFile();
    request.checksum = model.description.checksum;
    request.expectedSize = static_cast<std::int64_t>(model.description.size);
    // The offset lets a paused download resume instead of restarting.
    request.startingPosition = model.installer.GetStartingPosition();
    if (model.description.chunked.IsSet())
    {
        request.chunked = model.description.chunked;
        // Chunked downloads use a folder per SKU, the same one ProcessCompletedInstallers promotes
        // after a successful install.
        request.chunkCache = ChunkCache::Folder(sku);
    }
    model.downloader->StartDownload(request);
    // Set right after queueing, so the next ProcessState polls this downloader.
    model.installer.SetStatus(DownloadInProgress);
    return true;
}

void UpdateManager::ProcessState()
{
    for (auto& [sku, model] : mProducts)
    {
        const UpdateStatus old = model.installer.GetStatus();
        switch (old)
        {
        case DownloadInProgress:
            // A default-constructed model has no downloader; it is skipped, and no change is
            // logged.
            if (!model.downloader)
                continue;
            ProcessDownload(sku, model);
            break;
        case DownloadPaused:
        case InstallerAvailable:
            // Paused and available products are recomputed on every pass, so a change in their
            // versions moves them.
            Recompute(model);
            break;
        case InstallerStart:
            // Status and mInstalling are updated before StartInstall, so from here
            // IsInstallScheduled blocks recomputation, repointing, cancel and a second install,
            // even once the install thread changes the status.
            model.installer.SetStatus(InstallInProgress);
            mInstalling.insert(&model.installer);
            model.installer.StartInstall();
            break;
        case InstallComplete:
            // Fires on every pass while the status lasts, on top of the change event below.
            NotifyProductChanged(sku);
            break;
        case OsNotSupported:
            // continue skips the change check, so these products are never logged or announced
            // here.
            continue;
        default:
            break;
        }

        const UpdateStatus now = model.installer.GetStatus();
        // Only a change made during this pass counts; a status set elsewhere between passes is not
        // reported here.
        if (now != old)
        {
            buildLog(kCategory, ELogLevel::Info, "State for product ", model.description.name, sku,
                     " switch from ", ToString(old), " to ", ToString(now));
            NotifyProductChanged(sku);
        }
    }
}

void UpdateManager::ProcessDownload(const std::string& sku, ProductModel& model)
{
    DownloaderBackgrounder& downloader = *model.downloader;
    // mDownloadState is atomic and written by the worker thread; a single load decides the case.
    switch (downloader.mDownloadState.load())
    {
    case kDownloadIdle:
        break;
    case kDownloadRunning:
        EventSource<DownloadProgressEvent>::Notify(
            DownloadProgressEvent{sku, downloader.mDownloadProgress.load(), false});
        break;
    case kDownloadComplete:
        try
        {
            // ConfirmDownload receives the checksum the worker computed; any exception leaves the
            // product in DownloadError.
            model.installer.ConfirmDownload(downloader.mComputedChecksum);
        }
        catch (const std::exception& error)
        {
            // The file is whole but unconfirmed: a later Update sees it as paused and resumes.
            buildLog(kCategory, ELogLevel::Error, " Could not confirm the download of ",
                     model.description.name, " (", sku, "): ", error.what());
            model.installer.SetStatus(DownloadError);
            break;
        }
        model.installer.SetStatus(InstallerAvailable);
        // 100 percent with the done flag marks the end for progress listeners.
        EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{sku, 100.0, true});
        // Update kept the old link during the download (KeepsDownloadFile); with the file
        // complete, Update(sku) rescans, asks the server again and repoints the installer.
        if (model.description.permalink != model.installer.GetDownloadURL())
            Update(sku);
        break;
    case kDownloadFailed:
        // The file stays until CancelDownload or a forced launch removes it.
        model.installer.SetStatus(DownloadError);
        break;
    default: // interrupted, and the unassigned value read like it
        model.installer.SetStatus(DownloadPaused);
        break;
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    // At most one finished installer is taken back per call.
    InstallThread& installThread = *InstallThread::getInstance();
    if (!installThread.HasOutputCommand())
        return;
    const Installer* finished = installThread.PopOutputCommand();
    if (finished == nullptr)
        return;
    // Taken out of mInstalling first, so the Update below may recompute and repoint this
    // installer.
    mInstalling.erase(finished);

    for (auto& [sku, model] : mProducts)
    {
        // The finished installer is matched to its product by file path, compared exactly.
        if (model.installer.GetFile() != finished->GetFile())
            continue;
        buildLog(kCategory, ELogLevel::Info, "Installation of ", model.description.name,
                 finished->GetFile().string(), " complete with status ", ToString(finished->GetStatus()));
        const std::string product = sku; // the update below may replace the map entry's neighbours
        // The chunked file of what is now installed seeds the next differential download.
        if (finished->GetStatus() == InstallComplete)
            ChunkCache::PromoteReady(ChunkCache::Folder(product));
        NotifyProductChanged(product);
        // Rescans and asks the server for this product, so its new installed version sets the
        // status.
        Update(product);
        // Stops at the first match; another finished installer waits for the next call.
        return;
    }
    // No model has that file: the installer has left mInstalling, but no product is refreshed.
    buildLog(kCategory, ELogLevel::Error, " Could not find product information for ",
             finished->GetFile().string(), " to process completed installer");
}

void UpdateManager::LaunchDownload()
{
    for (auto& [sku, model] : mProducts)
    {
        if (IsInstallScheduled(model))
            continue;
        const UpdateStatus status = model.installer.GetStatus();
        // Needed or paused products start downloading; available installers are requested for
        // installation, which the next ProcessState hands over.
        if (status == UpdateNeeded || status == DownloadPaused)
            StartDownload(sku, model);
        else if (status == InstallerAvailable)
            model.installer.SetStatus(InstallerStart);
    }
}

bool UpdateManager::LaunchDownload(const std::string& sku, bool force)
{
    const auto found = mProducts.find(sku);
    if (found == mProducts.end())
    {
        buildLog(kCategory, ELogLevel::Error, "Could not find product info for ", sku,
                 " while launching download");
        return false;
    }
    ProductModel& model = found->second;
    if (!IsInstallScheduled(model))
    {
        // Tested before recomputing: a file that failed verification has no confirm file, so the
        // recomputation would call the error a pause and resume the bad file.
        if (model.installer.GetStatus() == DownloadError || force)
            CancelDownload(sku);
        else
            Recompute(model);

        const UpdateStatus status = model.installer.GetStatus();
        // With force, whatever status the cancel left may start; otherwise only needed, paused or
        // error.
        if ((force || status == UpdateNeeded || status == DownloadPaused || status == DownloadError) &&
            HasDownloadFile(sku, model))
        {
            buildLog(kCategory, ELogLevel::Info, " Launch download for ", model.description.name, " (", sku,
                     ")");
            StartDownload(sku, model);
            return true;
        }
    }
    // Reached when an install is scheduled, the status allows no download, or no file exists.
    buildLog(kCategory, ELogLevel::Warning, " Attempt to launch download for ", model.description.name, " (",
             sku, ") but status is ", ToString(model.installer.GetStatus()));
    return false;
}

bool UpdateManager::StopDownload(const std::string& sku, bool wait)
{
    const auto found = mProducts.find(sku);
    if (found == mProducts.end())
    {
        buildLog(kCategory, ELogLevel::Error, "Could not find product info for ", sku,
                 " while stopping download");
        return false;
    }
    ProductModel& model = found->second;
    buildLog(kCategory, ELogLevel::Info, "Stop download for ", model.description.name, " (", sku, ")");
    // A model without a downloader stops nothing but still reports success.
    if (model.downloader)
        model.downloader->StopDownload(wait);
    return true;
}

bool UpdateManager::CancelDownload(const std::string& sku)
{
    const auto found = mProducts.find(sku);
    if (found != mProducts.end())
    {
        // The installation reads the file; once it has finished with it (a final status while the
        // installer is not yet taken back) the file may go.
        const UpdateStatus status = found->second.installer.GetStatus();
        // A final status while still scheduled means the installer finished but has not been taken
        // back yet; the file may then be deleted.
        if (IsInstallScheduled(found->second) && (status == InstallerStart || status == InstallInProgress))
        {
            buildLog(kCategory, ELogLevel::Warning, " Could not cancel the download of ",
                     found->second.description.name, " (", sku, "): its installation is under way");
            return false;
        }
    }
    // For an unknown SKU StopDownload logs and fails, so past this point found always refers to a
    // model.
    if (!StopDownload(sku, true))
        return false;

    ProductModel& model = found->second;
    const boost::filesystem::path file = model.installer.GetFile();
    try
    {
        // An empty path means no file was ever assigned; nothing is deleted and only the status is
        // recomputed.
        if (!file.empty())
        {
            // Only files are ever deleted: a folder standing at the download path is not ours.
            if (boost::filesystem::is_directory(file))
            {
                buildLog(kCategory, ELogLevel::Error, " Download file ", file, " of ", model.description.name,
                         " is a folder; it is left in place");
                return false;
            }
            // remove returns false, not an error, when the file is absent, so cancelling a
            // download that never started succeeds; other failures reach the catch.
            boost::filesystem::remove(file);
            boost::filesystem::remove(model.installer.GetConfirmFile());
        }
    }
    catch (const boost::filesystem::filesystem_error& error)
    {
        buildLog(kCategory, ELogLevel::Error, " Could not delete the download of ", model.description.name,
                 " (", sku, "): ", error.what());
        return false;
    }
    // The status is derived again, which LaunchDownload reads right after a forced cancel.
    Recompute(model);
    return true;
}

bool UpdateManager::IsDownloading(const std::string& sku) const
{
    const auto found = mProducts.find(sku);
    if (found == mProducts.end() || !found->second.downloader)
        return false;
    // Only kDownloadRunning counts; idle, complete, failed and interrupted jobs give false.
    return found->second.downloader->mDownloadState.load() == kDownloadRunning;
}

bool UpdateManager::LaunchInstall(const std::string& sku, bool silent)
{
    const auto found = mProducts.find(sku);
    if (found == mProducts.end())
    {
        buildLog(kCategory, ELogLevel::Warning, "Could not find product info for ", sku,
                 " while launching install");
        return false;
    }
    ProductModel& model = found->second;
    // IsInstallScheduled also refuses an installer still in mInstalling, whatever status it shows.
    if (model.installer.GetStatus() != InstallerAvailable || IsInstallScheduled(model))
    {
        buildLog(kCategory, ELogLevel::Warning, "Attempt to launch installer for ", model.description.name,
                 " (", sku, ") but installer is not available.");
        return false;
    }
    model.installer.SetSilent(silent);
    // Only the request is recorded; after ProcessState hands it over, IsInstallScheduled refuses a
    // second request.
    model.installer.SetStatus(InstallerStart);
    return true;
}

} // namespace Kovalen::UpdateManager
