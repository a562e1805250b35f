#pragma once

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "UpdateStatus.h"

namespace Kovalen::UpdateManager
{

/** One product's installer file and update state: where it is downloaded from, where it lies,
    from which byte a download resumes, whether it installs unattended, and the product's status.

    Held by value by the product model and used on the update manager's thread. Once handed to the
    install thread (StartInstall) nothing but its status and progress may be touched until it has
    come back through InstallThread::PopOutputCommand; those two are atomic, so the window may read
    them meanwhile. Failures become a status and a log line; ComputeStatus and ConfirmDownload let
    the errors named at them through.
*/
class Installer
{
public:
    /** Appended to the installer's path to name the file that marks a complete download. */
    static constexpr const char* kConfirmExtension = ".confirm";

    Installer();

    /** Stores the values, then ComputeStatus(installedVersion, latestVersion). */
    Installer(std::string downloadURL, boost::filesystem::path file, UpdateStatus status,
              const std::string& installedVersion, const std::string& latestVersion);

    /** The same with two empty versions: "unknown" unless status is "download in progress". */
    Installer(std::string downloadURL, boost::filesystem::path file, UpdateStatus status);

    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer();

    const std::string& GetDownloadURL() const { return mDownloadURL; }
    const boost::filesystem::path& GetFile() const { return mFile; }
    std::int64_t GetStartingPosition() const { return mStartingPosition; }
    UpdateStatus GetStatus() const { return mStatus.load(std::memory_order_relaxed); }
    double GetProgress() const { return mProgress.load(std::memory_order_relaxed); }

    /** The installer's path followed by kConfirmExtension. */
    std::string GetConfirmFile() const;

    void SetSilent(bool silent) { mSilent = silent; }
    void SetStatus(UpdateStatus status) { mStatus.store(status, std::memory_order_relaxed); }

    /** Replaces both; status and starting position stay. */
    void SetURLAndFile(std::string downloadURL, boost::filesystem::path file);

    /** Works out the status and the starting position from the versions and from the installer
        and confirm files on disk. Keeps "download in progress". Lets a filesystem error of the
        installer's size query through (boost::filesystem::filesystem_error).
    */
    void ComputeStatus(const std::string& installedVersion, const std::string& latestVersion);

    /** Writes the confirm file with the installer's size and checksum (the file's MD5 when
        checksum is empty). Throws boost::property_tree::json_parser_error when it cannot be written.
    */
    void ConfirmDownload(const std::string& checksum);

    /** Hands this job to the install thread; it stays owned by the caller, at this address. */
    void StartInstall();

    /** Ends the install thread and waits for it (about half a second when idle). */
    void ExitInstall();

    /** Installs the file: mounts a ".dmg", installs the package in it (or the file itself) and
        unmounts. Blocks; meant for the install thread. The outcome is the status: "install
        complete", "error", "update needed" (file missing), or unchanged after a filesystem error.
    */
    void Run();

    /** The first of base, base-1, base-2, ... at which nothing exists. Filesystem errors reach
        the caller.
    */
    static boost::filesystem::path FindAvailableVolume(const boost::filesystem::path& base);

    /** Mounts the disk image at mountPoint, which must not exist yet. False on any failure. */
    static bool MountVolume(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);

    /** The first regular file directly in folder with the extension (given without dot); empty
        when there is none or on error.
    */
    static std::string FindFileWithExtension(const boost::filesystem::path& folder,
                                             const std::string& extension);

    /** Unmounts the image at mountPoint; failures are only logged. */
    static void UnmountVolume(const boost::filesystem::path& mountPoint);

    /** Silent: installs the package with administrator rights through the helper tool and
        returns whether it reported success. Otherwise opens path for the user, waits until the
        opening tool returns, and returns true.
    */
    static bool OpenInstaller(const std::string& path, bool silent);

    /** How long the helper may take to answer, sending included. An installation can take
        minutes (a large package, a slow disk, an administrator who reads the prompt), so the
        limit is generous; it only keeps a helper that hangs from holding the updater for good.
    */
    static constexpr std::chrono::minutes kHelperReplyLimit{30};

    /** Has the privileged helper tool run command. Blocks until the helper answers, at most
        kHelperReplyLimit, or until the install thread is told to end. True only when the helper
        replied "ok"; a request that was not answered in time, or was ended, is not sent again.
    */
    static bool ExecuteWithPriviledges(const std::string& command);

    /** Replaces kHelperReplyLimit, for tests; zero restores it. */
    static void SetHelperReplyLimit(std::chrono::milliseconds limit);

private:
    std::string mDownloadURL;
    boost::filesystem::path mFile;
    std::int64_t mStartingPosition = 0;
    // Written by the install thread while it runs the job, read by the update manager's thread.
    // Nothing is published through them, so relaxed ordering is enough.
    std::atomic<UpdateStatus> mStatus{UpdateStatus::Error};
    bool mSilent = false;
    std::atomic<double> mProgress{-1.0};
};

} // namespace Kovalen::UpdateManager
