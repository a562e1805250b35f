#include "PackageInstaller.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ArchiveUnpacker.h"
#include "HelperState.h"
#include "TempDir.h"
#include "TestPackage.h"

namespace fs = boost::filesystem;
using Kovalen::Helper::ArchiveUnpacker;
using Kovalen::Helper::HelperState;
using Kovalen::Helper::PackageFacts;
using Kovalen::Helper::PackageInstaller;
using Kovalen::Test::ArchiveEntry;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::TestPackage;
using Kovalen::Test::TreeSnapshot;
using Kovalen::Test::WriteFile;
using Type = Kovalen::Test::ArchiveEntry::Type;

namespace
{

const std::string kProduct = "opt/Kovalen/Product";

// An install root holding the previous version of the product, another product of the same maker
// beside it, and a file of someone else in the parent folder.
class PackageInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(mRoot / kProduct / "sub");
        WriteFile(mRoot / kProduct / "a.txt", "old a");
        WriteFile(mRoot / kProduct / "sub/b.txt", "old b");
        fs::create_directories(mRoot / "opt/Kovalen/Sibling");
        WriteFile(mRoot / "opt/Kovalen/Sibling/keep.txt", "sibling");
        WriteFile(mRoot / "opt/other.txt", "someone else's");
        OpenState();
    }

    void OpenState()
    {
        mState.reset();
        std::string error;
        mState = HelperState::Open(mStateDir.string(), error);
        ASSERT_TRUE(mState) << error;
    }

    std::string Install(const std::vector<ArchiveEntry>& entries, const std::string& filter = "",
                        std::function<bool(std::size_t)> beforeMove = {})
    {
        const fs::path package = mDir / "package.pkg";
        TestPackage::Write(package, entries, filter);
        return InstallFile(package, std::move(beforeMove));
    }

    std::string InstallFile(const fs::path& package, std::function<bool(std::size_t)> beforeMove = {})
    {
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        PackageInstaller installer(mRoot.string(), *mState, {"etc/updater-helper/keys", "var/lib/updater-helper"});
        installer.SetBeforeMove(std::move(beforeMove));
        const std::string result = installer.Install(fd, mFacts, mKeyFolders);
        ::close(fd);
        return result;
    }

    // What the state folder records for sku: "VERSION: FOLDER, ..." or "(none)".
    std::string Recorded(const std::string& sku) const
    {
        std::map<std::string, HelperState::Product> products;
        std::string error;
        if (!mState->Products(products, error))
            return error;
        const auto found = products.find(sku);
        if (found == products.end())
            return "(none)";
        std::string text = found->second.version + ":";
        for (const std::string& folder : found->second.folders)
            text += " " + folder;
        return text;
    }

    // No staging folder may be left under the root, whatever happened.
    bool NoLeftovers() const
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(mRoot))
        {
            if (entry.path().filename().string().rfind(PackageInstaller::kStagingPrefix, 0) == 0)
                return false;
        }
        return !fs::exists(mStateDir / "journal");
    }

    static std::vector<ArchiveEntry> NewVersion()
    {
        return TestPackage::Product({kProduct},
                                    {{kProduct + "/a.txt", "new a"}, {kProduct + "/c.txt", "new c"}});
    }

    TempDir mDir;
    fs::path mRoot = mDir / "root";
    fs::path mStateDir = mDir / "state";
    std::unique_ptr<HelperState> mState;
    PackageFacts mFacts{"Product", "2.0", 1};
    std::vector<std::string> mKeyFolders{"opt"};
};

} // namespace

TEST_F(PackageInstallerTest, ReplacesTheOwnedFolderWholeAndNothingElse)
{
    const auto before = TreeSnapshot(mRoot);
    ASSERT_EQ(Install(NewVersion()), "");

    EXPECT_EQ(ReadFile(mRoot / kProduct / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(mRoot / kProduct / "c.txt"), "new c");
    EXPECT_FALSE(fs::exists(mRoot / kProduct / "sub")); // whole folder replaced, not merged
    const auto after = TreeSnapshot(mRoot);
    // The snapshot includes inode numbers: the parents were kept, not replaced.
    for (const char* untouched :
         {"opt", "opt/Kovalen", "opt/other.txt", "opt/Kovalen/Sibling", "opt/Kovalen/Sibling/keep.txt"})
        EXPECT_EQ(after.at(untouched), before.at(untouched)) << untouched;
    EXPECT_TRUE(NoLeftovers());
}

TEST_F(PackageInstallerTest, ReadsEveryCompressionAndMakesMissingParents)
{
    for (const std::string filter : {"", "gzip", "xz", "zstd"})
    {
        SCOPED_TRACE(filter);
        const std::string folder = "opt/NewVendor" + filter + "/Tool";
        auto entries = TestPackage::Product({folder}, {{folder + "/bin/tool", "tool " + filter}});
        entries.insert(entries.begin() + 1,
                       {{"opt/", Type::Folder}, {"opt/NewVendor" + filter + "/", Type::Folder}});
        ASSERT_EQ(Install(entries, filter), "");
        EXPECT_EQ(ReadFile(mRoot / folder / "bin/tool"), "tool " + filter);
        EXPECT_EQ(fs::status(mRoot / ("opt/NewVendor" + filter)).permissions(), fs::perms(0755));
    }
    EXPECT_EQ(ReadFile(mRoot / "opt/Kovalen/Sibling/keep.txt"), "sibling");
}

TEST_F(PackageInstallerTest, InstalledFilesBelongToTheHelperWithSafeModes)
{
    auto entries = TestPackage::Product({kProduct}, {});
    entries.push_back({kProduct + "/bin/", Type::Folder, "", 0777, 4242});
    entries.push_back({kProduct + "/bin/run", Type::File, "#!/bin/sh\n", 0777, 4242});
    entries.push_back({kProduct + "/data.txt", Type::File, "data", 0666, 4242});
    entries.push_back({kProduct + "/current", Type::Symlink, "bin/run"});
    entries.push_back({kProduct + "/bin/up", Type::Symlink, "../data.txt"});
    ASSERT_EQ(Install(entries), "");

    for (const char* name : {"bin", "bin/run", "data.txt"})
    {
        struct stat status
        {
        };
        ASSERT_EQ(::stat((mRoot / kProduct / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_uid, ::geteuid()) << name;
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << name;
    }
    EXPECT_EQ(fs::status(mRoot / kProduct / "bin/run").permissions(), fs::perms(0755));
    EXPECT_EQ(ReadFile(mRoot / kProduct / "current"), "#!/bin/sh\n");
    EXPECT_EQ(ReadFile(mRoot / kProduct / "bin/up"), "data");
}

TEST_F(PackageInstallerTest, UnsafeArchivesAreRefusedWithNothingWritten)
{
    const std::string p = kProduct + "/";
    const std::vector<ArchiveEntry> product = TestPackage::Product({kProduct}, {{p + "a.txt", "new"}});
    auto with = [&](std::vector<ArchiveEntry> extra)
    {
        std::vector<ArchiveEntry> entries = product;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    auto manifest = [&](const std::string& text) {
        return std::vector<ArchiveEntry>{{"+INSTALL", Type::File, text}, {p + "a.txt", Type::File, "new"}};
    };
    struct Case
    {
        std::string name;
        std::vector<ArchiveEntry> entries;
        std::string refusal;
    };
    const Case cases[] = {
        {"no manifest", {{p + "a.txt", Type::File, "new"}}, "+INSTALL"},
        {"manifest not first",
         {{p + "a.txt", Type::File, "new"}, {"+INSTALL", Type::File, kProduct}},
         "+INSTALL"},
        {"manifest is a folder", {{"+INSTALL/", Type::Folder}}, "+INSTALL"},
        {"manifest names a system folder", manifest("usr\n"), "system folder"},
        {"manifest names the root", manifest(".\n"), "bad package"},
        {"manifest names an absolute path", manifest("/opt/Kovalen/Product\n"), "absolute"},
        {"manifest climbs out", manifest("opt/Kovalen/../../etc\n"), "bad package"},
        {"absolute entry", with({{"/" + p + "x", Type::File, "x"}}), "unsafe entry name"},
        {"dot-dot entry", with({{p + "../Sibling/keep.txt", Type::File, "x"}}), "unsafe entry name"},
        {"entry outside", with({{"opt/Kovalen/Sibling/keep.txt", Type::File, "x"}}), "outside"},
        {"file beside the manifest", with({{"evil", Type::File, "x"}}), "outside"},
        {"parent folder as a file", with({{"opt/Kovalen", Type::File, "x"}}), "outside"},
        {"owned folder as a file", {product[0], {kProduct, Type::File, "x"}}, "must be a folder"},
        {"absolute link", with({{p + "l", Type::Symlink, "/etc/passwd"}}), "link"},
        {"link climbing out", with({{p + "sub/l", Type::Symlink, "../../Sibling"}}), "link"},
        {"link climbing after a name", with({{p + "l", Type::Symlink, "sub/../../Sibling"}}), "link"},
        {"empty link", with({{p + "l", Type::Symlink, ""}}), "link"},
        {"hard link", with({{p + "h", Type::HardLink, p + "a.txt"}}), "hard link"},
        {"device", with({{p + "null", Type::CharDevice}}), "device"},
        {"fifo", with({{p + "fifo", Type::Fifo}}), "FIFO"},
        {"setuid", with({{p + "su", Type::File, "x", 04755}}), "setuid"},
        {"setgid", with({{p + "sg", Type::File, "x", 02755}}), "setgid"},
        {"write through an earlier link", with({{p + "l", Type::Symlink, "."}, {p + "l/x", Type::File, "x"}}),
         "cannot unpack"},
        {"not an archive", {}, "bad package"},
    };
    const auto before = TreeSnapshot(mRoot);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string result;
        if (c.entries.empty())
        {
            WriteFile(mDir / "junk.pkg", "this is not a tar archive at all");
            result = InstallFile(mDir / "junk.pkg");
        }
        else
        {
            result = Install(c.entries);
        }
        EXPECT_NE(result.find(c.refusal), std::string::npos) << result;
        EXPECT_EQ(result.find('\n'), std::string::npos);
        EXPECT_EQ(TreeSnapshot(mRoot), before);
        EXPECT_TRUE(NoLeftovers());
    }
}

TEST_F(PackageInstallerTest, DeclaredSizesBeyondTheLimitAreRefusedBeforeReading)
{
    // A size field that promises more than the limit; the data behind it never comes.
    const fs::path package = mDir / "huge.pkg";
    TestPackage::Write(package, TestPackage::Product({kProduct}, {{kProduct + "/huge", "0123456789"}}));
    std::string bytes = ReadFile(package);
    const std::size_t header = bytes.find(kProduct + "/huge");
    ASSERT_NE(header, std::string::npos);
    // Base-256 size field (GNU form) of 2^40 bytes, and the header checksum to match.
    std::string size(12, '\0');
    size[0] = static_cast<char>(0x80);
    size[6] = 0x01;
    bytes.replace(header + 124, 12, size);
    bytes.replace(header + 148, 8, "        ");
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(bytes[header + i]);
    char checksum[8];
    std::snprintf(checksum, sizeof(checksum), "%06o", sum);
    bytes.replace(header + 148, 7, std::string(checksum, 6) + '\0');
    WriteFile(package, bytes);

    const auto before = TreeSnapshot(mRoot);
    EXPECT_NE(InstallFile(package).find("bytes unpacked"), std::string::npos) << InstallFile(package);
    EXPECT_EQ(TreeSnapshot(mRoot), before);
}

TEST_F(PackageInstallerTest, ArchiveBrokenHalfwayLeavesTheOldVersionWhole)
{
    std::string noise(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path package = mDir / "broken.pkg";
    TestPackage::Write(package,
                       TestPackage::Product({kProduct}, {{kProduct + "/a.txt", "new a"},
                                                         {kProduct + "/big", noise},
                                                         {kProduct + "/z.txt", "z"}}),
                       "gzip");
    fs::resize_file(package, fs::file_size(package) / 2);

    const auto before = TreeSnapshot(mRoot);
    const std::string result = InstallFile(package);
    EXPECT_NE(result.find("damaged or truncated"), std::string::npos) << result;
    EXPECT_EQ(TreeSnapshot(mRoot), before);
    EXPECT_TRUE(NoLeftovers());
}

TEST_F(PackageInstallerTest, FailedMoveRollsEveryFolderBack)
{
    const std::string second = "opt/NewVendor/Deep/Tool";
    const auto entries =
        TestPackage::Product({kProduct, second}, {{kProduct + "/a.txt", "new a"}, {second + "/t", "tool"}});
    const auto before = TreeSnapshot(mRoot);
    for (const std::size_t failing : {0u, 1u})
    {
        SCOPED_TRACE(failing);
        const std::string result = Install(entries, "", [&](std::size_t index) { return index != failing; });
        EXPECT_NE(result.find("cannot move"), std::string::npos) << result;
        EXPECT_EQ(TreeSnapshot(mRoot), before); // created parents are gone again
        EXPECT_TRUE(NoLeftovers());
    }
    ASSERT_EQ(Install(entries), "");
    EXPECT_EQ(ReadFile(mRoot / second / "t"), "tool");
    EXPECT_EQ(ReadFile(mRoot / "opt/Kovalen/Sibling/keep.txt"), "sibling");
}

TEST_F(PackageInstallerTest, ParentsOthersCanWriteAreRefused)
{
    fs::permissions(mRoot / "opt/Kovalen", fs::perms(0777));
    const auto before = TreeSnapshot(mRoot);
    const std::string result = Install(NewVersion());
    EXPECT_NE(result.find("no one else may write"), std::string::npos) << result;
    EXPECT_EQ(TreeSnapshot(mRoot), before);
}

TEST_F(PackageInstallerTest, LeftoversOfAnInterruptedInstallAreRemoved)
{
    fs::create_directories(mRoot / ".updater-helper-abc123/0/x");
    fs::create_directories(mRoot / ".updater-helper-keep-me");
    EXPECT_EQ(PackageInstaller::Recover(mRoot.string(), *mState), "");
    EXPECT_FALSE(fs::exists(mRoot / ".updater-helper-abc123"));
    EXPECT_TRUE(fs::exists(mRoot / ".updater-helper-keep-me"));
}

TEST(ArchiveUnpackerTest, LinksMayOnlyPointInsideTheirFolder)
{
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"a", "b", true},
        {"a", "./b/c", true},
        {"sub/a", "../b", true},
        {"sub/deeper/a", "../../b", true},
        {"a", "..", false},
        {"sub/a", "../..", false},
        {"sub/a", "../b/../..", false},
        {"sub/a", "b/../../..", false},
        {"a", "/etc/passwd", false},
        {"a", "", false},
    };
    for (const auto& [link, target, inside] : cases)
        EXPECT_EQ(ArchiveUnpacker::LinkStaysInside(link, target), inside) << link << " -> " << target;
}
