#include "PackageInstaller.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ArchiveUnpacker.h"
#include "FolderSwap.h"
#include "HelperLog.h"
#include "InstallManifest.h"

namespace Kovalen::Helper
{

namespace
{

void RemoveTree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace

PackageInstaller::PackageInstaller(std::string root) : mRoot(std::move(root))
{
}

std::string PackageInstaller::Install(int packageFd)
{
    std::string stagingDir = mRoot + "/" + kStagingPrefix + "XXXXXX";
    if (::mkdtemp(stagingDir.data()) == nullptr)
        return "cannot make a staging folder in " + (mRoot.empty() ? std::string("/") : mRoot) + ": " +
               std::strerror(errno);

    InstallManifest manifest;
    std::string error = ArchiveUnpacker::Unpack(packageFd, stagingDir, manifest);
    if (error.empty())
    {
        FolderSwap swap(mRoot, stagingDir);
        swap.SetBeforeMove(mBeforeMove);
        error = swap.Apply(manifest.Folders());
    }
    RemoveTree(stagingDir); // the unpacked tree after a failure, the old versions after success
    return error;
}

void PackageInstaller::RemoveLeftovers(const std::string& root)
{
    const std::string folder = root.empty() ? "/" : root;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> leftovers;
    const std::size_t prefixLength = std::strlen(kStagingPrefix);
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        struct stat status
        {
        };
        const std::string path = root + "/" + name;
        if (name.compare(0, prefixLength, kStagingPrefix) == 0 && name.size() == prefixLength + 6 &&
            ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid())
            leftovers.push_back(path);
    }
    ::closedir(dir);
    for (const std::string& path : leftovers)
    {
        HelperLog::Line("removing ", path, ", left by an install that did not finish");
        RemoveTree(path);
    }
}

} // namespace Kovalen::Helper
