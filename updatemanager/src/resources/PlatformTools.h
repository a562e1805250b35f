#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Kovalen::UpdateManager
{

/** The system tools that installation relies on: attaching a disk image at a mount point,
    unmounting it, and opening a file for the user.

    Every tool is started without a shell (ChildProcess), so any character in a path is safe.
    Statuses are reported the way a shell call reports them (0 or 256 times the exit code).
    Stateless; blocks the calling thread (the install thread) while a tool runs.
*/
class PlatformTools
{
public:
    /** The folder under which disk images are mounted. */
    static boost::filesystem::path MountPointBase();

    /** The command that attaches image at mountPoint, as run (for the log). */
    static std::vector<std::string> AttachCommand(const boost::filesystem::path& image,
                                                  const boost::filesystem::path& mountPoint);

    /** Attaches image at mountPoint, which must not exist yet. On failure nothing is left at
        mountPoint that this call made.
    */
    static int Attach(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint);

    /** Unmounts the file system at mountPoint and removes the mount point when it is empty. */
    static int Unmount(const boost::filesystem::path& mountPoint);

    /** Opens path with the desktop's handler for it and waits until the opening tool returns;
        its result is not looked at.
    */
    static void OpenAndWait(const std::string& path);

    /** Replaces the opening tool (a full path), for tests; empty restores the platform's. */
    static void SetOpenTool(const std::string& path);
};

} // namespace Kovalen::UpdateManager
