#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HelperProcess.h"
#include "InstallSandbox.h"
#include "Installer.h"
#include "Privileges.h"
#include "SquashFsImage.h"
#include "TestPackage.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::HelperProcess;
using Kovalen::Test::InstallSandbox;
using Kovalen::Test::MinisignKey;
using Kovalen::Test::ReadFile;
using Kovalen::Test::SquashFsImage;
using Kovalen::Test::TestPackage;

namespace
{

const std::string kProduct = "opt/Kovalen/Product";

// The updater's own installation code (mount, IPC client with its peer check, unmount) against
// the real helper. The client insists that a privileged service runs as root, so these tests
// need root; images need the SquashFS tools and FUSE.
class InstallerWithHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UPDATER_SKIP_UNLESS_ROOT("the updater only talks to a helper that runs as root");
        const std::string missing = SquashFsImage::MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // An image holding Product.pkg, signed by key, with the product's version file.
    static fs::path MakeImage(const InstallSandbox& sandbox, const MinisignKey& key,
                              const std::string& version)
    {
        const fs::path content = sandbox.Root() / ("image-" + version);
        fs::create_directories(content);
        TestPackage::Write(content / "Product.pkg",
                           TestPackage::Product({kProduct}, {{kProduct + "/version", version}}), "zstd");
        key.SignRelease(content / "Product.pkg", "Product", version);
        const fs::path image = sandbox.Root() / ("Product-" + version + ".dmg");
        SquashFsImage::Make(content, image);
        return image;
    }
};

// Runs a tool as uid/gid (no supplementary groups); returns its exit code.
int RunAs(uid_t uid, gid_t gid, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
            ::setresuid(uid, uid, uid) == 0)
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST_F(InstallerWithHelperTest, UpdaterInstallsASignedImageThroughTheHelper)
{
    InstallSandbox sandbox;
    const fs::path root = sandbox.Root() / "root";
    const fs::path keys = sandbox.Root() / "keys";
    fs::create_directories(root / "opt/Kovalen/Sibling");
    fs::create_directories(keys);
    const MinisignKey maker = MinisignKey::Make(sandbox.Root(), "maker");
    fs::copy_file(maker.publicKey, keys / "maker.pub");
    HelperProcess helper(root, keys, sandbox.IpcDir());

    for (const std::string version : {"1.0", "2.0"})
    {
        Installer job("http://127.0.0.1/installer", MakeImage(sandbox, maker, version),
                      UpdateStatus::InstallInProgress);
        job.SetStatus(UpdateStatus::InstallInProgress);
        job.SetSilent(true);
        job.Run();
        EXPECT_EQ(job.GetStatus(), UpdateStatus::InstallComplete) << helper.Log();
        EXPECT_EQ(ReadFile(root / kProduct / "version"), version);
        EXPECT_FALSE(fs::exists(sandbox.MountBase())); // unmounted and removed again
    }
    EXPECT_TRUE(fs::exists(root / "opt/Kovalen/Sibling"));

    // An image signed by someone else: the helper refuses and the updater reports an error.
    const MinisignKey stranger = MinisignKey::Make(sandbox.Root(), "stranger");
    Installer forged("http://127.0.0.1/installer", MakeImage(sandbox, stranger, "6.6.6"),
                     UpdateStatus::InstallInProgress);
    forged.SetSilent(true);
    forged.Run();
    EXPECT_EQ(forged.GetStatus(), UpdateStatus::Error);
    EXPECT_EQ(ReadFile(root / kProduct / "version"), "2.0");
    EXPECT_NE(helper.Log().find("unknown key"), std::string::npos);
}

TEST_F(InstallerWithHelperTest, HelperReadsAUsersPrivateFuseMount)
{
    const uid_t nobody = 65534;
    InstallSandbox sandbox;
    fs::permissions(sandbox.Root(), fs::perms(0755));
    const fs::path root = sandbox.Root() / "root";
    const fs::path keys = sandbox.Root() / "keys";
    const fs::path mountPoint = sandbox.Root() / "mnt";
    fs::create_directories(root);
    fs::create_directories(keys);
    fs::create_directories(mountPoint);
    ASSERT_EQ(::chown(mountPoint.c_str(), nobody, nobody), 0);
    const MinisignKey maker = MinisignKey::Make(sandbox.Root(), "maker");
    fs::copy_file(maker.publicKey, keys / "maker.pub");
    const fs::path image = MakeImage(sandbox, maker, "3.0");
    fs::permissions(image, fs::perms(0644));

    // Mounted by the user, without allow_other: even root is refused inside.
    if (RunAs(nobody, nobody, {"/usr/bin/squashfuse", image.string(), mountPoint.string()}) != 0)
        GTEST_SKIP() << "this machine does not let another user mount with FUSE";
    // The sandbox unmounts it whatever happens below, also when a check stops the test.
    ASSERT_EQ(SquashFsImage::MountsUnder(mountPoint).size(), 1u);
    const fs::path package = mountPoint / "Product.pkg";
    // Root may not even look: the check takes the error code, since the throwing form would end
    // the test here.
    boost::system::error_code error;
    fs::status(package, error);
    EXPECT_EQ(error, boost::system::errc::permission_denied) << error.message();

    HelperProcess helper(root, keys, sandbox.IpcDir());
    EXPECT_EQ(
        HelperProcess::AskAs(nobody, nobody, helper.SocketPath(), HelperProcess::kCommand + package.string()),
        "ok");
    EXPECT_EQ(ReadFile(root / kProduct / "version"), "3.0");
    EXPECT_EQ(RunAs(nobody, nobody, {"/usr/bin/fusermount3", "-u", mountPoint.string()}), 0);
    EXPECT_TRUE(SquashFsImage::MountsUnder(mountPoint).empty());
}

TEST_F(InstallerWithHelperTest, SandboxUnmountsWhatATestLeftMountedWhoeverMountedIt)
{
    const uid_t nobody = 65534;
    fs::path mountPoint;
    fs::path ownMountPoint;
    {
        InstallSandbox sandbox;
        fs::permissions(sandbox.Root(), fs::perms(0755));
        const fs::path content = sandbox.Root() / "content";
        fs::create_directories(content);
        Kovalen::Test::WriteFile(content / "file", "data");
        const fs::path image = sandbox.Root() / "Left.dmg";
        SquashFsImage::Make(content, image);
        fs::permissions(image, fs::perms(0644));
        ownMountPoint = sandbox.Root() / "deep" / "own";
        fs::create_directories(ownMountPoint);
        ASSERT_EQ(RunAs(0, 0, {"/usr/bin/squashfuse", image.string(), ownMountPoint.string()}), 0);
        mountPoint = sandbox.Root() / "theirs";
        fs::create_directories(mountPoint);
        ASSERT_EQ(::chown(mountPoint.c_str(), nobody, nobody), 0);
        if (RunAs(nobody, nobody, {"/usr/bin/squashfuse", image.string(), mountPoint.string()}) != 0)
            mountPoint.clear(); // this machine keeps FUSE from other users: only our own mount
        // A private mount of another user refuses even root's stat, so only the mount table shows it.
        EXPECT_EQ(SquashFsImage::MountsUnder(sandbox.Root()).size(), mountPoint.empty() ? 1u : 2u);
    }
    EXPECT_TRUE(SquashFsImage::MountsUnder(ownMountPoint).empty());
    if (!mountPoint.empty())
    {
        EXPECT_TRUE(SquashFsImage::MountsUnder(mountPoint).empty());
    }
    EXPECT_FALSE(fs::exists(ownMountPoint.parent_path().parent_path()));
}
