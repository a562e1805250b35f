/*
 * Makes SquashFS images with mksquashfs and finds, kills and removes their squashfuse mounts, with
 * each tool run by RunQuietly without a shell. MountsUnder reads the kernel's mount table, and
 * UnmountAllIn unmounts what it lists with fusermount3. KillMounter finds the mounter by scanning
 * /proc, then polls until the mount reports ENOTCONN.
 */
#include "SquashFsImage.h"

#include <boost/filesystem/operations.hpp>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Kovalen::Test
{

namespace
{

// These are absolute paths because posix_spawn below takes argv[0] as the file to run and does not
// search PATH.
constexpr const char* kMakeTool = "/usr/bin/mksquashfs";
constexpr const char* kMountTool = "/usr/bin/squashfuse";
constexpr const char* kUnmountTool = "/usr/bin/fusermount3";

// Runs a tool quietly (output to /dev/null); returns its exit code, or -1.
int RunQuietly(const std::vector<std::string>& arguments)
{
    // argv points into the strings held by arguments, so those must outlive the spawn; the
    // trailing null ends the list.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool's output and errors go to /dev/null, and descriptors from 3 up are closed in the
    // child.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    // Retried when a signal interrupts the wait; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

void SquashFsImage::Make(const boost::filesystem::path& folder, const boost::filesystem::path& imagePath)
{
    boost::system::error_code ignored;
    // Errors are ignored, so a missing old image is not a failure.
    boost::filesystem::remove(imagePath, ignored);
    const int code =
        RunQuietly({kMakeTool, folder.string(), imagePath.string(), "-noappend", "-quiet", "-no-progress"});
    if (code != 0)
    {
        throw std::runtime_error("mksquashfs failed (" + std::to_string(code) + ") for " +
                                 imagePath.string());
    }
}

std::string SquashFsImage::MissingPrerequisite()
{
    // Reports only the first missing tool, in the order make, mount, unmount, and only then checks
    // /dev/fuse.
    for (const char* tool : {kMakeTool, kMountTool, kUnmountTool})
    {
        if (::access(tool, X_OK) != 0)
            return std::string(tool) + " is not installed (scripts/setup installs it)";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is not usable by this user, so images cannot be mounted";
    return {};
}

bool SquashFsImage::IsMountPoint(const boost::filesystem::path& path)
{
    struct stat self
    {
    };
    struct stat parent
    {
    };
    // A FUSE mount whose server died makes stat fail with ENOTCONN, which still counts as a mount;
    // any other failure does not.
    if (::stat(path.c_str(), &self) != 0)
        return errno == ENOTCONN;
    if (::stat(path.parent_path().c_str(), &parent) != 0)
        return false;
    // A device number different from the parent's means another file system is mounted here.
    return self.st_dev != parent.st_dev;
}

bool SquashFsImage::KillMounter(const boost::filesystem::path& mountPoint)
{
    // The mounter's last argument is its mount point.
    pid_t mounter = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error))
    {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
        std::vector<std::string> arguments;
        // cmdline holds the arguments separated by NUL bytes.
        for (std::string argument; std::getline(cmdline, argument, '\0');)
            arguments.push_back(argument);
        // Matches the program's file name, and a last argument exactly equal to mountPoint's
        // string.
        if (arguments.size() >= 2 && boost::filesystem::path(arguments[0]).filename() == "squashfuse" &&
            arguments.back() == mountPoint.string())
        {
            mounter = static_cast<pid_t>(std::stol(name));
            break;
        }
    }
    if (mounter == 0 || ::kill(mounter, SIGKILL) != 0)
        return false;

    // Polls 500 times at 10 ms each, the 5 s limit, for the mount to go dead.
    for (int i = 0; i < 500; ++i)
    {
        struct stat status
        {
        };
        if (::stat(mountPoint.c_str(), &status) != 0 && errno == ENOTCONN)
            return true;
        ::usleep(10000);
    }
    return false;
}

std::vector<boost::filesystem::path> SquashFsImage::MountsUnder(const boost::filesystem::path& folder)
{
    // Read from the mount table rather than by stat: a user's private FUSE mount refuses even root
    // (EACCES), and a dead one answers ENOTCONN, yet both are mounts to undo.
    const std::string prefix = folder.string() + "/";
    std::vector<boost::filesystem::path> found;
    std::ifstream table("/proc/self/mounts");
    // Each line starts with the source and the mount point, separated by whitespace; lines with
    // fewer fields are skipped.
    for (std::string line; std::getline(table, line);)
    {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        if (!(fields >> source >> target))
            continue;
        // The table writes space, tab, newline and backslash as three octal digits after a backslash.
        std::string decoded;
        for (std::size_t i = 0; i < target.size(); ++i)
        {
            // For example, in /tmp/a\040b the backslash is followed by octal 040, which is 32, a
            // space. i then skips those three digits, giving /tmp/a b.
            if (target[i] == '\\' && i + 3 < target.size() &&
                target.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos)
            {
                decoded += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
                i += 3;
            }
            else
            {
                decoded += target[i];
            }
        }
        // Comparing with folder plus a slash keeps a sibling such as /x/tother out when folder is
        // /x/t.
        if (decoded == folder.string() || decoded.compare(0, prefix.size(), prefix) == 0)
            found.emplace_back(decoded);
    }
    return found;
}

void SquashFsImage::UnmountAllIn(const boost::filesystem::path& folder)
{
    std::vector<boost::filesystem::path> mounts = MountsUnder(folder);
    // The deepest first, so that no mount is hidden under another one being undone.
    std::sort(mounts.begin(), mounts.end(),
              [](const auto& a, const auto& b) { return a.string().size() > b.string().size(); });
    for (const boost::filesystem::path& mountPoint : mounts)
    {
        // If the plain unmount fails, the lazy -z form detaches the mount point at once and lets
        // the file system go once it is no longer busy.
        if (RunQuietly({kUnmountTool, "-u", mountPoint.string()}) != 0)
            RunQuietly({kUnmountTool, "-u", "-z", mountPoint.string()});
    }
}

void MakeSquashFsImage(const boost::filesystem::path& folder, const boost::filesystem::path& imagePath)
{
    SquashFsImage::Make(folder, imagePath);
}

} // namespace Kovalen::Test
