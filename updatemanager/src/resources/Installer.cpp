/*
 * Decides what a downloaded installer's state is, from the installed and latest versions, the
 * downloaded file and its confirm file, and installs it on the process-wide install thread. The
 * constructor runs ComputeStatus; ConfirmDownload writes the confirm file that later lets
 * ComputeStatus report InstallerAvailable; StartInstall hands this object to InstallThread, whose
 * worker calls Run. Run mounts a .dmg when needed, finds its package and either opens it for the
 * user or installs it silently through a privileged helper over IPC, then unmounts unless the user
 * still needs the image. The helper's reply limit is one process-wide value shared by every
 * Installer.
 */
#include "Installer.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "Check.h"
#include "ChildProcess.h"
#include "HasExtensionPredicate.h"
#include "HelperAuthorization.h"
#include "IPCClient.h"
#include "InstallThread.h"
#include "JsonReader.h"
#include "Log.h"
#include "PlatformTools.h"
#include "ProductDescription.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

namespace Kovalen::UpdateManager
{

namespace
{

constexpr const char* kSizeKey = "size";
constexpr const char* kChecksumKey = "checksum";
constexpr const char* kPackageExtension = "pkg";
constexpr const char* kHelperName = "UpdaterHelper";
constexpr const char* kClientName = "updater";
constexpr const char* kRunPrefix = "run ";
// The quoted package path is appended to this text, so the helper receives one command line with
// the path as its last argument.
constexpr const char* kPackageInstallCommand = "/usr/sbin/installer -verboseR -target / -pkg ";
constexpr const char* kSuccessReply = "ok";
// Up to five sends, 100 ms apart, all bounded by one reply limit measured from the first send.
constexpr int kHelperAttempts = 5;
constexpr std::chrono::milliseconds kHelperPause{100};

// Milliseconds; 0 means Installer::kHelperReplyLimit.
std::atomic<std::int64_t> sHelperReplyLimitMs{0};

// A stored limit of zero or below falls back to the default; after SetHelperReplyLimit(250ms) this
// returns 250 ms.
std::chrono::milliseconds HelperReplyLimit()
{
    const std::int64_t limit = sHelperReplyLimitMs.load(std::memory_order_relaxed);
    if (limit > 0)
        return std::chrono::milliseconds(limit);
    return Installer::kHelperReplyLimit;
}

// The stored size of a confirm file: its "size" member, string or number, when its whole text
// (white space around it allowed) is a decimal integer.
std::optional<std::int64_t> ParseStoredSize(const pt::ptree& tree)
{
    // A member with children (a JSON object or array) has no plain value and is refused like a
    // missing one.
    const boost::optional<const pt::ptree&> member = tree.get_child_optional(kSizeKey);
    if (!member || !member->empty())
        return std::nullopt;
    const std::string& text = member->data();
    // Surrounding white space is trimmed: for " 1024\n", begin points at '1' and end just past
    // '4'.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    std::int64_t value = 0;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // Trailing text ("12ab") leaves stop short of end, and a value beyond int64 sets an error;
    // both give nothing.
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// The package path as the helper's command line needs it: unchanged when it is plain, otherwise
// in POSIX single quotes, so that it stays one argument whatever it holds.
std::string QuotedForCommand(const std::string& path)
{
    // An empty path is not plain, so it becomes '' and still counts as one argument.
    const bool plain =
        !path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                "0123456789_@%+=:,./-") == std::string::npos;
    if (plain)
        return path;
    std::string quoted = "'";
    for (const char c : path)
    {
        // Each single quote closes the quoted text, adds an escaped quote and reopens it: it's
        // becomes 'it'\''s'.
        if (c == '\'')
        {
            quoted += "'\\''";
        }
        else
        {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace

Installer::Installer() = default;

Installer::Installer(std::string downloadURL, fs::path file, UpdateStatus status,
                     const std::string& installedVersion, const std::string& latestVersion)
    : mDownloadURL(std::move(downloadURL)), mFile(std::move(file)), mStatus(status)
{
    ComputeStatus(installedVersion, latestVersion);
}

Installer::Installer(std::string downloadURL, fs::path file, UpdateStatus status)
    : Installer(std::move(downloadURL), std::move(file), status, std::string(), std::string())
{
}

// mProgress is atomic and cannot be copied as a member, so its current value is read and stored.
Installer::Installer(const Installer& other)
    : mDownloadURL(other.mDownloadURL)
    , mFile(other.mFile)
    , mStartingPosition(other.mStartingPosition)
    , mStatus(other.GetStatus())
    , mSilent(other.mSilent)
    , mProgress(other.GetProgress())
{
}

Installer& Installer::operator=(const Installer& other)
{
    if (this != &other)
    {
        mDownloadURL = other.mDownloadURL;
        mFile = other.mFile;
        mStartingPosition = other.mStartingPosition;
        SetStatus(other.GetStatus());
        mSilent = other.mSilent;
        mProgress.store(other.GetProgress(), std::memory_order_relaxed);
    }
    return *this;
}

Installer::~Installer() = default;

std::string Installer::GetConfirmFile() const
{
    return mFile.string() + kConfirmExtension;
}

void Installer::SetURLAndFile(std::string downloadURL, fs::path file)
{
    mDownloadURL = std::move(downloadURL);
    mFile = std::move(file);
}

// The resume offset is reset first, so every early return leaves it at 0 unless a partial file
// sets it below; a download in progress keeps its status.
void Installer::ComputeStatus(const std::string& installedVersion, const std::string& latestVersion)
{
    mStartingPosition = 0;
    if (GetStatus() == UpdateStatus::DownloadInProgress)
        return;

    const std::uint64_t installed = ProductDescription::StringVersionToInt(installedVersion);
    const std::uint64_t latest = ProductDescription::StringVersionToInt(latestVersion);
    // A latest version that parses to 0 cannot be compared, so the state is Unknown rather than
    // UpToDate.
    if (latest == 0)
    {
        SetStatus(UpdateStatus::Unknown);
        return;
    }
    if (installed >= latest)
    {
        SetStatus(UpdateStatus::UpToDate);
        return;
    }

    const std::string confirmFile = GetConfirmFile();
    bool fileExists = false;
    bool confirmExists = false;
    // If the first check throws, fileExists stays false and the download starts over; if only the
    // second throws, the file resumes as a paused download.
    try
    {
        fileExists = fs::exists(mFile);
        confirmExists = fs::exists(confirmFile);
    }
    catch (const fs::filesystem_error& error)
    {
        buildLog("update_manager", ELogLevel::Warning, "Failed to check file existence. (", error.what(),
                 ")");
        confirmExists = false;
    }

    if (!fileExists)
    {
        mStartingPosition = 0;
        SetStatus(UpdateStatus::UpdateNeeded);
        return;
    }
    if (!confirmExists)
    {
        // Without a confirm file the file is a partial download: with 3000 bytes on disk, the next
        // transfer starts at offset 3000.
        mStartingPosition = static_cast<std::int64_t>(fs::file_size(mFile));
        SetStatus(UpdateStatus::DownloadPaused);
        return;
    }

    // A computed size of 0 never counts as a complete download, even when the stored size is 0
    // too.
    const std::int64_t size = Check::ComputeSize(mFile);
    std::optional<std::int64_t> storedSize;
    try
    {
        pt::ptree tree;
        JsonReader::ReadFile(confirmFile, tree);
        storedSize = ParseStoredSize(tree);
    }
    catch (const pt::ptree_error& error)
    {
        buildLog("update_manager", ELogLevel::Error, "Error reading confirm file ", confirmFile, "(",
                 error.what(), ")");
    }

    // An unreadable confirm file leaves storedSize empty and falls through to the removal below.
    if (size != 0 && storedSize && *storedSize == size)
    {
        SetStatus(UpdateStatus::InstallerAvailable);
        return;
    }

    // A confirm file that no longer matches is deleted, so the next check sees the file as a plain
    // partial download.
    try
    {
        fs::remove(confirmFile);
    }
    catch (const fs::filesystem_error& error)
    {
        buildLog("update_manager", ELogLevel::Error, "Failed to remove ", confirmFile, "(", error.what(),
                 ")");
    }
    mStartingPosition = static_cast<std::int64_t>(fs::file_size(mFile));
    SetStatus(UpdateStatus::DownloadPaused);
}

void Installer::ConfirmDownload(const std::string& checksum)
{
    const std::int64_t size = Check::ComputeSize(mFile);
    pt::ptree tree;
    // The size is written as a string; ParseStoredSize accepts it as well as a number.
    tree.put(kSizeKey, std::to_string(size));
    // An empty checksum is computed from the file itself.
    tree.put(kChecksumKey, checksum.empty() ? Check::ComputeChecksum(mFile) : checksum);
    pt::write_json(GetConfirmFile(), tree, std::locale(), true);
}

void Installer::StartInstall()
{
    // Only the pointer is queued: this object must stay alive, at the same address, until the
    // worker has handed it back, and a full queue drops it without notice.
    InstallThread::getInstance()->ScheduleInstall(this);
}

void Installer::ExitInstall()
{
    // Ends the process-wide worker, not just this job, and waits for it.
    InstallThread::getInstance()->ExitAndJoin();
}

void Installer::Run()
{
    buildLog("install", ELogLevel::Info, "Run ", mFile.string());
    // Progress is set to -1 when a run starts and Run does not change it afterwards.
    mProgress.store(-1.0, std::memory_order_relaxed);
    try
    {
        if (!fs::exists(mFile))
        {
            buildLog("install", ELogLevel::Error, mFile, " does not exist");
            // A missing file sends the product back to UpdateNeeded, so it is downloaded again.
            SetStatus(UpdateStatus::UpdateNeeded);
            return;
        }

        std::string installerPath = mFile.string();
        fs::path mountPoint;
        bool mounted = false;
        if (mFile.extension() == ".dmg")
        {
            mountPoint = FindAvailableVolume(PlatformTools::MountPointBase());
            // When mounting fails, installerPath keeps the image's path, so the image itself is
            // opened.
            mounted = MountVolume(mFile, mountPoint);
            if (mounted)
            {
                // No package in the image yields an empty path, which fails the existence check
                // below and ends in Error.
                installerPath = FindFileWithExtension(mountPoint, kPackageExtension);
            }
            else
            {
                buildLog("install", ELogLevel::Info, mountPoint,
                         " has not been mounted. Opening the dmg so that the user can install anyway.");
            }
        }

        bool opened = false;
        if (fs::exists(installerPath) && OpenInstaller(installerPath, mSilent))
        {
            SetStatus(UpdateStatus::InstallComplete);
            opened = true;
        }
        else
        {
            buildLog("install", ELogLevel::Error, "Error during install of ", mFile.string());
            SetStatus(UpdateStatus::Error);
        }

        if (mounted && fs::exists(mountPoint))
        {
            // Opened for the user, the package is read after the opening tool has returned: a
            // desktop's opener hands it to the handler and returns at once, and the handler asks
            // for a password first. The image stays mounted for it (it stays readable even once
            // the download is deleted); the next run mounts at the next free name.
            if (opened && !mSilent)
                buildLog("install", ELogLevel::Info, mountPoint,
                         " stays mounted for the installer opened by hand");
            else
                UnmountVolume(mountPoint);
        }
    }
    catch (const fs::filesystem_error& error)
    {
        buildLog("install", ELogLevel::Error, "Failed to run installer: ", error.what());
    }
}

// Tries base, then base-1, base-2 and so on, returning the first name with no entry: with base and
// base-1 present, base-2.
fs::path Installer::FindAvailableVolume(const fs::path& base)
{
    // A mount whose mounter died answers ENOTCONN instead of a status: it is taken too.
    const auto taken = [](const fs::path& candidate)
    {
        boost::system::error_code error;
        const fs::file_status status = fs::status(candidate, error);
        if (error == boost::system::errc::not_connected)
            return true;
        // Any other status error throws; Run's catch logs it and the install ends there.
        if (error && status.type() != fs::file_not_found)
            throw fs::filesystem_error("boost::filesystem::status", candidate, error);
        return fs::exists(status);
    };
    fs::path candidate = base;
    for (unsigned long n = 1; taken(candidate); ++n)
        candidate = base.string() + "-" + std::to_string(n);
    return candidate;
}

// Refuses an existing mount point, so an image never lands on a directory already in use.
bool Installer::MountVolume(const fs::path& image, const fs::path& mountPoint)
{
    buildLog("install", ELogLevel::Info, "Mounting installer.");
    try
    {
        if (!fs::exists(image) || !fs::is_regular_file(image))
        {
            buildLog("install", ELogLevel::Error, image, " is not a valid file and cannot be mounted");
            return false;
        }
        if (fs::exists(mountPoint))
        {
            buildLog("install", ELogLevel::Error, "The target directory ", mountPoint, " already exists ");
            return false;
        }

        buildLog("install", ELogLevel::Debug,
                 ChildProcess::CommandText(PlatformTools::AttachCommand(image, mountPoint)));
        const int status = PlatformTools::Attach(image, mountPoint);
        buildLog("install", ELogLevel::Debug, "Returned ", status);

        // A zero exit status alone is not enough; the mount point must exist afterwards as well.
        if (status != 0 || !fs::exists(mountPoint))
        {
            buildLog("install", ELogLevel::Error, "Failed to mount ", mountPoint, " (returned ", status, ")");
            return false;
        }
        buildLog("install", ELogLevel::Debug, mountPoint, " has been succesfully mounted.");
        return true;
    }
    catch (const fs::filesystem_error& error)
    {
        buildLog("install", ELogLevel::Error, "Failed to mount volume for installer: ", error.what());
        return false;
    }
}

// Returns the first matching entry in directory iteration order; empty when the folder is missing,
// nothing matches or listing fails.
std::string Installer::FindFileWithExtension(const fs::path& folder, const std::string& extension)
{
    try
    {
        if (!fs::exists(folder))
            return {};
        const HasExtensionPredicate hasExtension(extension);
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        {
            if (hasExtension(entry))
                return entry.path().string();
        }
        return {};
    }
    catch (const fs::filesystem_error& error)
    {
        buildLog("update_manager", ELogLevel::Error, "Error when trying to find file with extension ",
                 extension, " in directory ", folder, " : ", error.what());
        return {};
    }
}

void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try
    {
        if (!fs::exists(mountPoint))
        {
            buildLog("install", ELogLevel::Error, "Cannot unmount ", mountPoint,
                     " because the directory does not exist");
            return;
        }
        const int status = PlatformTools::Unmount(mountPoint);
        // The unmount counts as done only when the tool returns 0 and the directory is gone.
        if (status != 0 || fs::exists(mountPoint))
        {
            buildLog("install", ELogLevel::Error, "Could not unmount ", mountPoint, " (returned ", status,
                     ")");
        }
        else
        {
            buildLog("install", ELogLevel::Debug, mountPoint, " unmounted succesfully");
        }
    }
    catch (const fs::filesystem_error& error)
    {
        buildLog("install", ELogLevel::Error, "Failed to unmount", mountPoint, ": ", error.what());
    }
}

bool Installer::OpenInstaller(const std::string& path, bool silent)
{
    buildLog("install", ELogLevel::Info, "Open", silent ? " silent" : "", " installer ", path);
    if (silent)
        return ExecuteWithPriviledges(kPackageInstallCommand + QuotedForCommand(path));
    // The opening tool's return is all that is waited for; the result is true whatever the user
    // then does.
    PlatformTools::OpenAndWait(path);
    return true;
}

bool Installer::ExecuteWithPriviledges(const std::string& command)
{
    // No request reaches the helper unless authorization and the helper's installation both
    // succeed.
    if (!HelperAuthorization::Authorize() || !HelperAuthorization::Bless(kHelperName))
        return false;

    const std::chrono::milliseconds limit = HelperReplyLimit();
    // The reply limit in milliseconds becomes the client's timeout, narrowed to 32 bits.
    IPC::IPCClient client(kClientName, kHelperName, static_cast<std::uint32_t>(limit.count()), true);

    // On the install thread, the end of the thread (the updater quitting) ends the request.
    std::atomic<bool> aborted{false};
    InstallThread* worker = InstallThread::OfCurrentThread();
    // When exit has already been asked for, the handler is refused and nothing is sent, so the job
    // ends at once.
    if (worker != nullptr && !worker->SetAbortHandler(
                                 [&]
                                 {
                                     aborted.store(true);
                                     client.Abort();
                                 }))
        return false;
    // The handler refers to locals: it goes before they do, however this function is left.
    const std::unique_ptr<InstallThread, void (*)(InstallThread*)> clearHandler(
        worker,
        [](InstallThread* thread)
        {
            if (thread != nullptr)
                thread->ClearAbortHandler();
        });

    // One deadline covers every attempt, so retries never stretch a request past the reply limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    IPC::IPCErrorCode error(IPC::UnknownError);
    std::string reply;
    // error starts as UnknownError, so at least one send always happens; the loop ends on the
    // first send without an error.
    for (int attempt = 1; attempt <= kHelperAttempts && error; ++attempt)
    {
        error = client.SyncSendWithReply(kRunPrefix + command, reply);
        // Neither an ended request nor one the helper left unanswered is sent again.
        if (error && (aborted.load() || std::chrono::steady_clock::now() >= deadline))
            break;
        // The pause follows a successful send too, before the loop condition ends the loop.
        std::this_thread::sleep_for(kHelperPause);
    }
    // Success needs both an error-free exchange and a reply of exactly "ok".
    return !error && reply == kSuccessReply;
}

void Installer::SetHelperReplyLimit(std::chrono::milliseconds limit)
{
    // Process-wide; 0 restores the default, and helper requests that start afterwards use the new
    // limit.
    sHelperReplyLimitMs.store(limit.count(), std::memory_order_relaxed);
}

} // namespace Kovalen::UpdateManager
