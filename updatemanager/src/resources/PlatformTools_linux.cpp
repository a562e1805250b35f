#include "PlatformTools.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "ChildProcess.h"

namespace Kovalen::UpdateManager
{

namespace
{

constexpr const char* kMountTool = "/usr/bin/squashfuse";
constexpr const char* kUnmountTool = "/usr/bin/fusermount3";
constexpr const char* kOpenTool = "/usr/bin/xdg-open";

// A relative path that begins with "-" would be read as an option; "./" keeps it a path.
std::string PathArgument(const std::string& path)
{
    if (!path.empty() && path[0] == '-')
        return "./" + path;
    return path;
}

std::string PathArgument(const boost::filesystem::path& path)
{
    return PathArgument(path.string());
}

// The opening tool in use: kOpenTool unless a test replaced it.
std::mutex sOpenToolMutex;
std::string sOpenTool;

std::string OpenTool()
{
    std::lock_guard<std::mutex> lock(sOpenToolMutex);
    return sOpenTool.empty() ? kOpenTool : sOpenTool;
}

} // namespace

boost::filesystem::path PlatformTools::MountPointBase()
{
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && runtimeDir[0] != '\0')
        return boost::filesystem::path(runtimeDir) / "updatemanager";
    return "/tmp/updatemanager-" + std::to_string(::getuid());
}

std::vector<std::string> PlatformTools::AttachCommand(const boost::filesystem::path& image,
                                                      const boost::filesystem::path& mountPoint)
{
    return {kMountTool, PathArgument(image), PathArgument(mountPoint)};
}

int PlatformTools::Attach(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint)
{
    boost::system::error_code error;
    if (!boost::filesystem::create_directory(mountPoint, error) || error)
        return 1 << 8;

    const int status = ChildProcess::RunAndWait(AttachCommand(image, mountPoint));
    if (status != 0)
        boost::filesystem::remove(mountPoint, error); // only ever removes the empty folder made above
    return status;
}

int PlatformTools::Unmount(const boost::filesystem::path& mountPoint)
{
    const int status = ChildProcess::RunAndWait({kUnmountTool, "-u", PathArgument(mountPoint)});
    if (status == 0)
    {
        // The folder is empty once the file system is gone; remove() never deletes content.
        boost::system::error_code error;
        boost::filesystem::remove(mountPoint, error);
    }
    return status;
}

void PlatformTools::OpenAndWait(const std::string& path)
{
    ChildProcess::RunAndWait({OpenTool(), PathArgument(path)});
}

void PlatformTools::SetOpenTool(const std::string& path)
{
    std::lock_guard<std::mutex> lock(sOpenToolMutex);
    sOpenTool = path;
}

} // namespace Kovalen::UpdateManager
