#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sstream>

#include "HasExtensionPredicate.h"
#include "InstallSandbox.h"
#include "Installer.h"
#include "LogCapture.h"
#include "SquashFsImage.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::InstallSandbox;
using Kovalen::Test::LogCapture;
using Kovalen::Test::SquashFsImage;
using Kovalen::Test::WriteFile;

namespace
{

// The log form of a path: in double quotes, with "&" before every double quote and ampersand.
std::string Quoted(const fs::path& path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

class InstallerDiskImageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string missing = SquashFsImage::MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }
};

} // namespace

TEST(InstallerVolumeTest, FirstFreeMountPointIsChosen)
{
    Kovalen::Test::TempDir dir;
    const fs::path base = dir / "updatemanager";
    EXPECT_EQ(Installer::FindAvailableVolume(base), base);
    fs::create_directory(base);
    WriteFile(dir / "updatemanager-1", "a file counts as taken");
    EXPECT_EQ(Installer::FindAvailableVolume(base), dir / "updatemanager-2");
}

TEST(InstallerVolumeTest, ExtensionIsComparedOnTheWholePathOfRegularFiles)
{
    Kovalen::Test::TempDir dir;
    fs::create_directory(dir / "Extras.pkg");
    fs::create_directory(dir / "x");
    for (const char* name : {"Product.pkg", "Product.PKG", "Read Me.txt", "x/pkg", ".pkg", "a.tar.pkg"})
        WriteFile(dir / name, "content");
    fs::create_symlink(dir / "Product.pkg", dir / "Link.pkg");

    LogCapture capture({{"install", ELogLevel::Debug}});
    const HasExtensionPredicate pkg("pkg");
    struct Case
    {
        const char* name;
        bool match;
    };
    const Case cases[] = {{"Product.pkg", true}, {"Product.PKG", false}, {"x/pkg", false},     {".pkg", true},
                          {"a.tar.pkg", true},   {"Link.pkg", true},     {"Extras.pkg", false}};
    for (const Case& c : cases)
        EXPECT_EQ(pkg(fs::directory_entry(dir / c.name)), c.match) << c.name;
    EXPECT_FALSE(HasExtensionPredicate("")(fs::directory_entry(dir / "Read Me.txt")));

    const std::vector<std::string> messages = capture.Messages("install");
    const std::string productPath = (dir / "Product.pkg").string();
    EXPECT_EQ(messages.at(0), productPath + " has  the extension pkg");
    EXPECT_EQ(messages.at(1), (dir / "Product.PKG").string() + " does not have  the extension pkg");
    // The folder is skipped without a line; every regular file gets one.
    EXPECT_EQ(messages.size(), 7u);
}

TEST(InstallerVolumeTest, FindFileWithExtensionSkipsFoldersAndReportsErrors)
{
    Kovalen::Test::TempDir dir;
    fs::create_directory(dir / "Extras.pkg");
    WriteFile(dir / "Read Me.txt", "text");
    WriteFile(dir / "Product.pkg", "package");
    EXPECT_EQ(Installer::FindFileWithExtension(dir.Path(), "pkg"), (dir / "Product.pkg").string());
    EXPECT_EQ(Installer::FindFileWithExtension(dir.Path(), "dmg"), "");

    LogCapture capture({{"update_manager", ELogLevel::Debug}});
    EXPECT_EQ(Installer::FindFileWithExtension(dir / "missing", "pkg"), "");
    EXPECT_EQ(Installer::FindFileWithExtension(dir / "Read Me.txt", "pkg"), "");
    const std::vector<std::string> messages = capture.Messages("update_manager");
    ASSERT_EQ(messages.size(), 1u); // nothing for the missing folder
    const std::string prefix = "Error when trying to find file with extension pkg in directory " +
                               Quoted(dir / "Read Me.txt") + " : ";
    EXPECT_EQ(messages[0].rfind(prefix, 0), 0u) << messages[0];
}

TEST_F(InstallerDiskImageTest, MountsFindsThePackageAndUnmounts)
{
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Read Me.txt", "Extras.pkg/", "Product.pkg"});
    const fs::path mountPoint = Installer::FindAvailableVolume(sandbox.MountBase());
    ASSERT_EQ(mountPoint, sandbox.MountBase());

    LogCapture capture({{"install", ELogLevel::Debug}});
    ASSERT_TRUE(Installer::MountVolume(image, mountPoint));
    EXPECT_TRUE(SquashFsImage::IsMountPoint(mountPoint));
    EXPECT_EQ(Installer::FindFileWithExtension(mountPoint, "pkg"), (mountPoint / "Product.pkg").string());
    Installer::UnmountVolume(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));

    const std::vector<std::string> messages = capture.Messages("install");
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0], "Mounting installer.");
    EXPECT_EQ(messages[1], Quoted("/usr/bin/squashfuse") + " " + Quoted(image) + " " + Quoted(mountPoint));
    EXPECT_EQ(messages[2], "Returned 0");
    EXPECT_EQ(messages[3], Quoted(mountPoint) + " has been succesfully mounted.");
    EXPECT_EQ(messages.back(), Quoted(mountPoint) + " unmounted succesfully");
}

TEST_F(InstallerDiskImageTest, MountFailuresLeaveNothingBehind)
{
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Product.pkg"});
    const fs::path corrupt = sandbox.Root() / "Corrupt.dmg";
    WriteFile(corrupt, std::string(4096, 'z'));
    const fs::path taken = sandbox.RuntimeDir() / "taken";
    fs::create_directory(taken);
    const fs::path free = sandbox.MountBase();

    struct Case
    {
        fs::path image;
        fs::path mountPoint;
        std::string expectedLine; // the start of the error line
    };
    const Case cases[] = {
        {sandbox.Root(), free, Quoted(sandbox.Root()) + " is not a valid file and cannot be mounted"},
        {sandbox.Root() / "missing.dmg", free,
         Quoted(sandbox.Root() / "missing.dmg") + " is not a valid file and cannot be mounted"},
        {image, taken, "The target directory " + Quoted(taken) + " already exists "},
        // The mounter's exit code is its own; any non-zero status fails the mount.
        {corrupt, free, "Failed to mount " + Quoted(free) + " (returned "},
    };
    for (const Case& c : cases)
    {
        LogCapture capture({{"install", ELogLevel::Info}});
        EXPECT_FALSE(Installer::MountVolume(c.image, c.mountPoint));
        const std::vector<std::string> messages = capture.Messages("install");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Mounting installer.");
        EXPECT_EQ(messages[1].rfind(c.expectedLine, 0), 0u) << messages[1];
        EXPECT_EQ(messages[1].find("(returned 0)"), std::string::npos);
        EXPECT_FALSE(fs::exists(free));
        EXPECT_FALSE(SquashFsImage::IsMountPoint(taken));
    }
}

TEST_F(InstallerDiskImageTest, PathsWithSpacesQuotesAndCommandsStayOneArgument)
{
    InstallSandbox sandbox("run dir 'q' \"dq\" $(touch injected) & `touch injected`");
    const fs::path image = sandbox.MakeImage("Pro duct $(touch injected) 'x'.dmg", {"My \"App\" $(x).pkg"});
    const fs::path mountPoint = Installer::FindAvailableVolume(sandbox.MountBase());

    LogCapture capture({{"install", ELogLevel::Debug}});
    ASSERT_TRUE(Installer::MountVolume(image, mountPoint));
    EXPECT_EQ(Installer::FindFileWithExtension(mountPoint, "pkg"),
              (mountPoint / "My \"App\" $(x).pkg").string());
    Installer::UnmountVolume(mountPoint);
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_TRUE(capture.Contains(Quoted(mountPoint) + " has been succesfully mounted."));
    EXPECT_TRUE(capture.Contains(Quoted(mountPoint) + " unmounted succesfully"));
    // The logged command shows where each argument begins and ends.
    EXPECT_TRUE(
        capture.Contains(Quoted("/usr/bin/squashfuse") + " " + Quoted(image) + " " + Quoted(mountPoint)));

    for (const fs::path& folder : {fs::current_path(), sandbox.Root(), sandbox.RuntimeDir()})
        EXPECT_FALSE(fs::exists(folder / "injected")) << folder;
}

TEST_F(InstallerDiskImageTest, UnmountProblemsAreLoggedAndKeepTheFolder)
{
    InstallSandbox sandbox;
    const fs::path missing = sandbox.RuntimeDir() / "missing";
    const fs::path notMounted = sandbox.RuntimeDir() / "plain";
    fs::create_directory(notMounted);
    WriteFile(notMounted / "data", "kept");

    LogCapture capture({{"install", ELogLevel::Debug}});
    Installer::UnmountVolume(missing);
    Installer::UnmountVolume(notMounted);
    const std::vector<std::string> messages = capture.Messages("install");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Cannot unmount " + Quoted(missing) + " because the directory does not exist");
    EXPECT_EQ(messages[1].rfind("Could not unmount " + Quoted(notMounted) + " (returned ", 0), 0u)
        << messages[1];
    EXPECT_NE(messages[1], "Could not unmount " + Quoted(notMounted) + " (returned 0)");
    EXPECT_TRUE(fs::exists(notMounted / "data"));
}

// A mount left by a mounter that died answers ENOTCONN instead of a status. It is taken, like any
// leftover: the next free name is used, and the next installation mounts there.
TEST_F(InstallerDiskImageTest, MountOfADeadMounterCountsAsTaken)
{
    InstallSandbox sandbox;
    const fs::path image = sandbox.MakeImage("Product.dmg", {"Product.pkg"});
    ASSERT_TRUE(Installer::MountVolume(image, sandbox.MountBase()));
    ASSERT_TRUE(SquashFsImage::KillMounter(sandbox.MountBase()));

    const fs::path next = sandbox.RuntimeDir() / "updatemanager-1";
    EXPECT_EQ(Installer::FindAvailableVolume(sandbox.MountBase()), next);
    ASSERT_TRUE(Installer::MountVolume(image, next));
    EXPECT_EQ(Installer::FindFileWithExtension(next, "pkg"), (next / "Product.pkg").string());
    Installer::UnmountVolume(next);
    EXPECT_FALSE(fs::exists(next));
}
