#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace Kovalen::Test
{

/** Real SquashFS disk images for tests, and what a test needs to know about mounting them.

        const std::string missing = SquashFsImage::MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        SquashFsImage::Make(contentFolder, dir / "Product.dmg");

    Tools are started without a shell, so paths may hold any character. Stateless; any thread.
*/
class SquashFsImage
{
public:
    /** Packs the content of folder into a new image at imagePath (replaced if present).
        Throws std::runtime_error when mksquashfs fails.
    */
    static void Make(const boost::filesystem::path& folder, const boost::filesystem::path& imagePath);

    /** Empty when images can be made, mounted and unmounted here; otherwise the reason, to skip. */
    static std::string MissingPrerequisite();

    /** True when a file system other than its parent's is mounted at path, also one whose
        mounter has died (the path then answers ENOTCONN).
    */
    static bool IsMountPoint(const boost::filesystem::path& path);

    /** Kills the squashfuse process that serves mountPoint, as a crash would, and waits (at most
        5 s) until the mount answers ENOTCONN. False when no such process was found or the mount
        did not go dead. The dead mount stays until it is unmounted.
    */
    static bool KillMounter(const boost::filesystem::path& mountPoint);

    /** Every mount point at or under folder, as the mount table lists them, whoever mounted them
        and whether or not they still answer.
    */
    static std::vector<boost::filesystem::path> MountsUnder(const boost::filesystem::path& folder);

    /** Unmounts every mount point at or under folder, the deepest first (a safety net for a test
        that failed half-way, so its temporary folder can be removed). Root also unmounts other
        users' mounts.
    */
    static void UnmountAllIn(const boost::filesystem::path& folder);
};

/** SquashFsImage::Make. */
void MakeSquashFsImage(const boost::filesystem::path& folder, const boost::filesystem::path& imagePath);

} // namespace Kovalen::Test
