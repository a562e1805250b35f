/*
 * Tests PackageInstaller, which takes an open package descriptor, the signed PackageFacts and the
 * folders its key may install into. It unpacks the archive into a staging folder under the root,
 * moves each owned folder into place, and records the product in HelperState. A journal in the
 * state folder lets Recover, or the next helper start, roll back or finish an interrupted install.
 * The fixture builds a root with an installed product and neighbours that must stay untouched.
 * Each refusal is checked against a TreeSnapshot taken before the install, and against
 * NoLeftovers. ArchiveUnpacker's limits and its link check are tested here too.
 */
#include "PackageInstaller.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ArchiveUnpacker.h"
#include "HelperProcess.h"
#include "HelperState.h"
#include "TempDir.h"
#include "TestPackage.h"

namespace fs = boost::filesystem;
using Kovalen::Helper::ArchiveUnpacker;
using Kovalen::Helper::HelperState;
using Kovalen::Helper::PackageFacts;
using Kovalen::Helper::PackageInstaller;
using Kovalen::Test::ArchiveEntry;
using Kovalen::Test::HelperProcess;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::TestPackage;
using Kovalen::Test::TreeSnapshot;
using Kovalen::Test::WriteFile;
using Type = Kovalen::Test::ArchiveEntry::Type;

namespace
{

// The folder the fixture's product owns. Its package's +INSTALL manifest names it.
const std::string kProduct = "opt/Kovalen/Product";

// An install root holding the previous version of the product, another product of the same maker
// beside it, and a file of someone else in the parent folder.
class PackageInstallerTest : public ::testing::Test
{
protected:
    // The sibling product and opt/other.txt are the neighbours that no install of the product may
    // change.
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

    // The old HelperState is dropped first, releasing its hold on the state folder's lock before a
    // new one opens. A reopen then reads the records afresh, as a new helper would.
    void OpenState()
    {
        mState.reset();
        std::string error;
        mState = HelperState::Open(mStateDir.string(), error);
        ASSERT_TRUE(mState) << error;
    }

    // Each call overwrites the same package.pkg. filter picks the compression: "", gzip, xz or
    // zstd. beforeMove is called with the index of each move, and returning false makes that move
    // fail.
    std::string Install(const std::vector<ArchiveEntry>& entries, const std::string& filter = "",
                        std::function<bool(std::size_t)> beforeMove = {})
    {
        const fs::path package = mDir / "package.pkg";
        TestPackage::Write(package, entries, filter);
        return InstallFile(package, std::move(beforeMove));
    }

    // Returns "" on success, or a one-line refusal. The installer reads from the descriptor, not
    // from the path.
    std::string InstallFile(const fs::path& package, std::function<bool(std::size_t)> beforeMove = {},
                            ArchiveUnpacker::Limits limits = {})
    {
        const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        // The helper's own folders, relative to the root. TheHelpersOwnFoldersAreNeverOwned shows
        // that no package may own them, a folder inside them, or one around them.
        PackageInstaller installer(mRoot.string(), *mState,
                                   {"etc/updater-helper/keys", "var/lib/updater-helper"});
        installer.SetBeforeMove(std::move(beforeMove));
        installer.SetLimits(std::move(limits));
        // mKeyFolders is the key's list of allowed folders; "opt" allows any folder under opt.
        const std::string result = installer.Install(fd, mFacts, mKeyFolders);
        ::close(fd);
        return result;
    }

    // What the state folder records for sku: "VERSION: FOLDER, ..." or "(none)".
    std::string Recorded(const std::string& sku) const
    {
        // On a read failure the error text is returned instead, so a failing comparison shows why.
        // Example: after a 2.0 install of kProduct this gives "2.0: opt/Kovalen/Product".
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
        // Only the root's direct children are checked, since staging folders are made there.
        for (const fs::directory_entry& entry : fs::directory_iterator(mRoot))
        {
            // rfind with position 0 is a starts-with test on the name.
            if (entry.path().filename().string().rfind(PackageInstaller::kStagingPrefix, 0) == 0)
                return false;
        }
        // A journal that remains marks an install that is not yet finished or undone (see
        // InterruptedInstallTest).
        return !fs::exists(mStateDir / "journal");
    }

    // Drops sub/b.txt and adds c.txt, so replacing the folder can be told apart from merging into
    // it.
    static std::vector<ArchiveEntry> NewVersion()
    {
        return TestPackage::Product({kProduct},
                                    {{kProduct + "/a.txt", "new a"}, {kProduct + "/c.txt", "new c"}});
    }

    TempDir mDir;
    fs::path mRoot = mDir / "root";
    fs::path mStateDir = mDir / "state";
    std::unique_ptr<HelperState> mState;
    // sku Product at version 2.0; the tests change sku and version as they go.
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
    // The parents compared here keep their inode numbers only if the install swapped the owned
    // folder alone.
    EXPECT_FALSE(fs::exists(mRoot / kProduct / "sub")); // whole folder replaced, not merged
    const auto after = TreeSnapshot(mRoot);
    // The snapshot includes inode numbers: the parents were kept, not replaced.
    for (const char* untouched :
         {"opt", "opt/Kovalen", "opt/other.txt", "opt/Kovalen/Sibling", "opt/Kovalen/Sibling/keep.txt"})
        EXPECT_EQ(after.at(untouched), before.at(untouched)) << untouched;
    EXPECT_TRUE(NoLeftovers());
}

// Each compression gets its own vendor folder, so no iteration installs over an earlier one, and
// the parents are always missing at first.
TEST_F(PackageInstallerTest, ReadsEveryCompressionAndMakesMissingParents)
{
    for (const std::string filter : {"", "gzip", "xz", "zstd"})
    {
        SCOPED_TRACE(filter);
        const std::string folder = "opt/NewVendor" + filter + "/Tool";
        auto entries = TestPackage::Product({folder}, {{folder + "/bin/tool", "tool " + filter}});
        // Folder entries for the missing parents go in after the first entry. The install must
        // make those parents, and it leaves opt/NewVendor… with mode 0755.
        entries.insert(entries.begin() + 1,
                       {{"opt/", Type::Folder}, {"opt/NewVendor" + filter + "/", Type::Folder}});
        ASSERT_EQ(Install(entries, filter), "");
        EXPECT_EQ(ReadFile(mRoot / folder / "bin/tool"), "tool " + filter);
        EXPECT_EQ(fs::status(mRoot / ("opt/NewVendor" + filter)).permissions(), fs::perms(0755));
    }
    // The sibling survives all four installs that made folders beside it.
    EXPECT_EQ(ReadFile(mRoot / "opt/Kovalen/Sibling/keep.txt"), "sibling");
}

// The archive asks for world-writable modes and owner 4242. Installed entries belong to the
// effective user, and group and other write bits are dropped, so 0777 becomes 0755. The two links
// point inside the product and still resolve.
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

// Every case must be refused with a one-line message naming the reason, leave the root identical
// and leave no staging folder or journal.
TEST_F(PackageInstallerTest, UnsafeArchivesAreRefusedWithNothingWritten)
{
    const std::string p = kProduct + "/";
    const std::vector<ArchiveEntry> product = TestPackage::Product({kProduct}, {{p + "a.txt", "new"}});
    // with adds extra entries after a valid product, so only the extra entry can cause the
    // refusal.
    auto with = [&](std::vector<ArchiveEntry> extra)
    {
        std::vector<ArchiveEntry> entries = product;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    // manifest builds a package whose +INSTALL names the given text, to test the folder names a
    // manifest may hold.
    auto manifest = [&](const std::string& text) {
        return std::vector<ArchiveEntry>{{"+INSTALL", Type::File, text}, {p + "a.txt", Type::File, "new"}};
    };
    struct Case
    {
        std::string name;
        std::vector<ArchiveEntry> entries;
        std::string refusal;
    };
    // "write through an earlier link" first makes l a link to its own folder, then an entry under
    // l/; writing it would follow the link, and the unpack fails. An empty entry list stands for a
    // file that is not an archive at all.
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
    // One snapshot before all cases: a stray write by any case also shows in every later
    // comparison.
    const auto before = TreeSnapshot(mRoot);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string result;
        // Install always writes a tar, so the junk file is written and installed directly.
        if (c.entries.empty())
        {
            WriteFile(mDir / "junk.pkg", "this is not a tar archive at all");
            result = InstallFile(mDir / "junk.pkg");
        }
        else
        {
            result = Install(c.entries);
        }
        // result.find returns npos when the refusal text is absent, which fails the check with the
        // full result printed.
        EXPECT_NE(result.find(c.refusal), std::string::npos) << result;
        EXPECT_EQ(result.find('\n'), std::string::npos);
        EXPECT_EQ(TreeSnapshot(mRoot), before);
        // Also confirms that a refusal leaves no journal behind.
        EXPECT_TRUE(NoLeftovers());
    }
}

// The header's size field is changed so that it declares far more data than the budget allows, and
// the file is refused as soon as that header is read.
TEST_F(PackageInstallerTest, DeclaredSizesBeyondTheLimitAreRefusedBeforeReading)
{
    // A size field that promises more than the limit; the data behind it never comes.
    const fs::path package = mDir / "huge.pkg";
    TestPackage::Write(package, TestPackage::Product({kProduct}, {{kProduct + "/huge", "0123456789"}}));
    std::string bytes = ReadFile(package);
    // The name field opens a tar header, so the name's position is the header's start.
    const std::size_t header = bytes.find(kProduct + "/huge");
    ASSERT_NE(header, std::string::npos);
    // Base-256 size field (GNU form) of 2^40 bytes, and the header checksum to match.
    std::string size(12, '\0');
    // In the 12-byte size field at offset 124, a first byte of 0x80 selects base-256. Setting byte
    // 6 leaves five bytes after it, so the value is 2^40.
    size[0] = static_cast<char>(0x80);
    size[6] = 0x01;
    bytes.replace(header + 124, 12, size);
    // The tar checksum sums all 512 header bytes with its own 8-byte field at offset 148 counted
    // as spaces. It is then stored as six octal digits and a NUL, and the eighth byte keeps its
    // space.
    bytes.replace(header + 148, 8, "        ");
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(bytes[header + i]);
    char checksum[8];
    std::snprintf(checksum, sizeof(checksum), "%06o", sum);
    bytes.replace(header + 148, 7, std::string(checksum, 6) + '\0');
    WriteFile(package, bytes);

    const auto before = TreeSnapshot(mRoot);
    // The refusal names the unpacked-bytes limit and the tree is unchanged, so no data was needed
    // to refuse.
    EXPECT_NE(InstallFile(package).find("bytes unpacked"), std::string::npos) << InstallFile(package);
    EXPECT_EQ(TreeSnapshot(mRoot), before);
}

// 8 MiB of zeros compresses to under 4 KiB, so a small package passes its size check while its
// contents exceed a 1 MiB budget. extend may raise the budget or refuse with its own message.
TEST_F(PackageInstallerTest, UnpackedBytesBeyondTheBudgetAreGrantedFirstOrRefused)
{
    // A few hundred bytes of package that unpack to 8 MiB.
    const fs::path package = mDir / "bomb.pkg";
    TestPackage::Write(package,
                       TestPackage::Product({kProduct}, {{kProduct + "/a.txt", "new a"},
                                                         {kProduct + "/zeros", std::string(8 << 20, '\0')}}),
                       "zstd");
    ASSERT_LT(fs::file_size(package), 4096u);
    const auto before = TreeSnapshot(mRoot);

    struct Case
    {
        const char* name;
        bool canExtend;
        bool grant;
        const char* expected; // in the result; "" for success
    };
    // Without extend, the refusal names the budget, 1048576 bytes. A refusing extend's message is
    // passed through, and a granting one lets the whole install go through.
    const Case cases[] = {
        {"no one to ask", false, false, "more than 1048576 bytes unpacked"},
        {"refused", true, false, "no room for you"},
        {"granted", true, true, ""},
    };
    for (const Case& c : cases)
    {
        ArchiveUnpacker::Limits limits;
        // 1 << 20 is 1048576 bytes, less than the 8 MiB entry.
        limits.budget = 1 << 20;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
        if (c.canExtend)
            limits.extend = [&](std::uint64_t written, std::uint64_t needed, std::uint64_t& budget)
            {
                asked.emplace_back(written, needed);
                if (!c.grant)
                    return std::string("no room for you");
                // The budget is raised to exactly the total needed, which is enough to write the
                // whole entry.
                budget = needed;
                return std::string();
            };
        const std::string result = InstallFile(package, {}, limits);
        if (*c.expected == '\0')
        {
            EXPECT_EQ(result, "") << c.name;
            EXPECT_EQ(fs::file_size(mRoot / kProduct / "zeros"), 8u << 20) << c.name;
        }
        else
        {
            EXPECT_NE(result.find(c.expected), std::string::npos) << c.name << ": " << result;
            EXPECT_EQ(TreeSnapshot(mRoot), before) << c.name;
        }
        EXPECT_TRUE(NoLeftovers()) << c.name;
        if (c.canExtend)
        {
            // Asked before the entry is written, for all of it, with what is written so far.
            ASSERT_FALSE(asked.empty()) << c.name;
            // The first request comes when zeros is reached. a.txt's 5 bytes are already written,
            // so needed is 5 + 8388608.
            EXPECT_EQ(asked.front(), std::make_pair(std::uint64_t{5}, std::uint64_t{5 + (8 << 20)}))
                << c.name;
        }
    }
}

// A stop request arriving through stopFd partway through the install must undo everything it
// wrote, leaving the previous version and no record of the new one.
TEST_F(PackageInstallerTest, AStopWhileUnpackingLeavesTheOldVersion)
{
    const fs::path package = mDir / "large.pkg";
    TestPackage::Write(package,
                       TestPackage::Product({kProduct}, {{kProduct + "/a.txt", "new a"},
                                                         {kProduct + "/large", std::string(8 << 20, 'x')},
                                                         {kProduct + "/z.txt", "new z"}}),
                       "gzip");
    const auto before = TreeSnapshot(mRoot);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    ArchiveUnpacker::Limits limits;
    limits.stopFd = stop[0];
    limits.budget = 1 << 20;
    // The helper is told to stop once the large entry has begun to be written.
    limits.extend = [&](std::uint64_t, std::uint64_t needed, std::uint64_t& budget)
    {
        if (needed > (2 << 20))
        {
            EXPECT_EQ(::write(stop[1], "x", 1), 1);
        }
        budget = needed + (1 << 20);
        return std::string();
    };
    const std::string result = InstallFile(package, {}, limits);
    ::close(stop[0]);
    ::close(stop[1]);
    // The result is exactly the unpacker's stop message, not a generic failure.
    EXPECT_EQ(result, ArchiveUnpacker::kStopped);
    EXPECT_EQ(TreeSnapshot(mRoot), before);
    EXPECT_TRUE(NoLeftovers());
    EXPECT_EQ(Recorded("Product"), "(none)");
}

TEST_F(PackageInstallerTest, ArchiveBrokenHalfwayLeavesTheOldVersionWhole)
{
    // big holds 2 MiB of varied bytes instead of a constant run.
    std::string noise(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const fs::path package = mDir / "broken.pkg";
    TestPackage::Write(package,
                       TestPackage::Product({kProduct}, {{kProduct + "/a.txt", "new a"},
                                                         {kProduct + "/big", noise},
                                                         {kProduct + "/z.txt", "z"}}),
                       "gzip");
    // Cutting the gzip file in half ends the stream partway through the archive. The unpacker hits
    // the end early and must report it as damaged or truncated.
    fs::resize_file(package, fs::file_size(package) / 2);

    const auto before = TreeSnapshot(mRoot);
    const std::string result = InstallFile(package);
    EXPECT_NE(result.find("damaged or truncated"), std::string::npos) << result;
    EXPECT_EQ(TreeSnapshot(mRoot), before);
    EXPECT_TRUE(NoLeftovers());
}

// Two owned folders, the second with parents that do not exist yet. Failing move 0 tests a
// rollback before anything moved. Failing move 1 tests putting the first folder back and removing
// the parents the install created.
TEST_F(PackageInstallerTest, FailedMoveRollsEveryFolderBack)
{
    const std::string second = "opt/NewVendor/Deep/Tool";
    const auto entries =
        TestPackage::Product({kProduct, second}, {{kProduct + "/a.txt", "new a"}, {second + "/t", "tool"}});
    const auto before = TreeSnapshot(mRoot);
    // Both failures start from the same tree, so each rollback must restore it in full.
    for (const std::size_t failing : {0u, 1u})
    {
        SCOPED_TRACE(failing);
        const std::string result = Install(entries, "", [&](std::size_t index) { return index != failing; });
        EXPECT_NE(result.find("cannot move"), std::string::npos) << result;
        EXPECT_EQ(TreeSnapshot(mRoot), before); // created parents are gone again
        EXPECT_TRUE(NoLeftovers());
    }
    // The same package installs cleanly after both rollbacks, so they left nothing that blocks a
    // later install.
    ASSERT_EQ(Install(entries), "");
    EXPECT_EQ(ReadFile(mRoot / second / "t"), "tool");
    EXPECT_EQ(ReadFile(mRoot / "opt/Kovalen/Sibling/keep.txt"), "sibling");
}

TEST_F(PackageInstallerTest, ParentsOthersCanWriteAreRefused)
{
    // A parent that anyone may write is refused, and the install stops before anything is written.
    fs::permissions(mRoot / "opt/Kovalen", fs::perms(0777));
    const auto before = TreeSnapshot(mRoot);
    const std::string result = Install(NewVersion());
    EXPECT_NE(result.find("no one else may write"), std::string::npos) << result;
    EXPECT_EQ(TreeSnapshot(mRoot), before);
}

// Recover removes abc123 with its contents but keeps keep-me, so not every name with the staging
// prefix is taken for a leftover. Recover returns "" on success.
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
    // The target is resolved from the link's own folder. For example, sub/a -> b/../../.. goes to
    // sub/b, then sub, then the top, then above it, and is refused. sub/deeper/a -> ../../b ends
    // at b and is allowed. An absolute or empty target is refused.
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

TEST_F(PackageInstallerTest, OlderVersionsAreRefusedAndTheSameOneRepairs)
{
    // Each install uses the same package shape; only the signed version and the file's content
    // change.
    const auto install = [&](const std::string& version, const std::string& content)
    {
        mFacts.version = version;
        return Install(TestPackage::Product({kProduct}, {{kProduct + "/version", content}}));
    };
    ASSERT_EQ(install("2.0", "2.0"), "");
    EXPECT_EQ(Recorded("Product"), "2.0: " + kProduct);
    // Each is below 2.0 as VersionNumber compares them, including a 1.99 with the largest lower
    // parts.
    for (const char* older : {"1.9", "1.99.65535.65535", "0.1"})
    {
        const auto before = TreeSnapshot(mRoot);
        const std::string result = install(older, "old");
        EXPECT_NE(result.find("older than the installed version 2.0"), std::string::npos) << result;
        EXPECT_EQ(TreeSnapshot(mRoot), before);
    }
    WriteFile(mRoot / kProduct / "version", "damaged");
    EXPECT_EQ(install("2.0.0.0", "2.0"), ""); // the same version again: a repair
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "2.0");
    EXPECT_EQ(install("2.1", "2.1"), "");
    EXPECT_EQ(Recorded("Product"), "2.1: " + kProduct);

    // The record outlives the helper: a new one reads it from the state folder.
    OpenState();
    // A fresh HelperState still knows 2.1, so 2.0 is now older.
    EXPECT_NE(install("2.0", "2.0").find("older"), std::string::npos);
    // Another product's versions are its own.
    mFacts.sku = "Other";
    mFacts.version = "1.0";
    EXPECT_EQ(Install(TestPackage::Product({"opt/Other"}, {{"opt/Other/x", "x"}})), "");
}

// A folder owned by one sku cannot be taken by another, whether the intruder names the same
// folder, one inside it or one around it. A product moving to new folders gives up its old ones
// within the same install, and a failure restores them too.
TEST_F(PackageInstallerTest, ProductsKeepToTheirOwnFolders)
{
    ASSERT_EQ(Install(NewVersion()), "");
    EXPECT_TRUE(NoLeftovers());

    // Another SKU may own neither the folder, nor one inside it, nor one around it.
    mFacts.sku = "Intruder";
    for (const std::string& folder : {kProduct, kProduct + "/sub", std::string("opt/Kovalen")})
    {
        const auto before = TreeSnapshot(mRoot);
        // Each intruder package also names a harmless folder of its own, and the whole install is
        // refused with nothing written.
        const std::string result =
            Install(TestPackage::Product({"opt/Intruder", folder}, {{folder + "/x", "intruder"}}));
        EXPECT_NE(result.find("belongs to the product Product"), std::string::npos)
            << folder << ": " << result;
        EXPECT_EQ(TreeSnapshot(mRoot), before);
        EXPECT_TRUE(NoLeftovers());
    }
    EXPECT_EQ(Recorded("Intruder"), "(none)");

    // A newer release of the product names a new folder and drops the old one: the old one is
    // removed in the same step, parents kept.
    mFacts.sku = "Product";
    mFacts.version = "3.0";
    const std::string renamed = "opt/Kovalen/ProductNext";
    // The 3.0 release names ProductNext and Extra but not the old folder, which is removed while
    // its parents stay.
    ASSERT_EQ(Install(TestPackage::Product({renamed, "opt/Kovalen/Extra"}, {{renamed + "/a.txt", "next"}})),
              "");
    EXPECT_FALSE(fs::exists(mRoot / kProduct));
    EXPECT_EQ(ReadFile(mRoot / renamed / "a.txt"), "next");
    EXPECT_EQ(ReadFile(mRoot / "opt/Kovalen/Sibling/keep.txt"), "sibling");
    EXPECT_EQ(Recorded("Product"), "3.0: " + renamed + " opt/Kovalen/Extra");
    EXPECT_TRUE(NoLeftovers());

    // When a later step fails, the dropped folder comes back with the rest.
    mFacts.version = "4.0";
    const auto before = TreeSnapshot(mRoot);
    // The 4.0 release drops Extra. beforeMove fails at index 2 and the result carries "(test)".
    // The rollback brings Extra back and keeps the 3.0 record.
    const std::string result = Install(TestPackage::Product({renamed}, {{renamed + "/a.txt", "four"}}), "",
                                       [](std::size_t i) { return i != 2; });
    EXPECT_NE(result.find("(test)"), std::string::npos) << result;
    EXPECT_EQ(TreeSnapshot(mRoot), before);
    EXPECT_EQ(Recorded("Product"), "3.0: " + renamed + " opt/Kovalen/Extra");

    // A folder inside one the product gave up cannot be taken while the old one goes.
    const std::string inside = renamed + "/sub";
    mFacts.version = "5.0";
    // The 5.0 release names only a folder inside ProductNext. ProductNext is dropped in the same
    // install, and that is refused.
    EXPECT_NE(Install(TestPackage::Product({inside}, {{inside + "/x", "x"}})).find("no longer names"),
              std::string::npos);
}

TEST_F(PackageInstallerTest, KeysInstallOnlyWhereTheirListAllowsAndNeverInTheSystem)
{
    struct Case
    {
        std::vector<std::string> keyFolders;
        std::string folder;
        std::string refusal; // empty: installed
    };
    // Allowed folders match whole path components, so opt/Vendor does not allow opt/VendorX. The
    // refusal lists the allowed folders, "(none)" for an empty list. The system folders below are
    // refused even when the list allows them, while srv/data shows that an allowed folder outside
    // them installs.
    const Case cases[] = {
        {{"opt"}, "opt/Vendor/Tool", ""},
        {{"opt"}, "usr/share/vendor-tool", "outside the folders its key may install into (opt)"},
        {{"opt/Vendor"}, "opt/Other/Tool", "outside the folders"},
        {{"opt/Vendor"}, "opt/VendorX/Tool", "outside the folders"},
        {{"opt/Vendor", "usr/share/vendor"}, "usr/share/vendor/tool", ""},
        {{}, "opt/Vendor/Tool", "(none)"},
        // Never, whatever the list says.
        {{"etc"}, "etc/sudoers.d", "no package may install"},
        {{"etc"}, "etc/pam.d", "no package may install"},
        {{"etc/updater-helper"}, "etc/updater-helper/keys", "no package may install"},
        {{"root"}, "root/.ssh", "no package may install"},
        {{"usr/lib"}, "usr/lib/x86_64-linux-gnu", "no package may install"},
        {{"usr"}, "usr/lib/vendor", "no package may install"},
        {{"usr"}, "usr/bin/vendor", "no package may install"},
        {{"usr"}, "usr/sbin/vendor", "no package may install"},
        {{"var"}, "var/lib/dpkg", "no package may install"},
        {{"boot"}, "boot/grub", "no package may install"},
        {{"home"}, "home/someone/app", "no package may install"},
        {{"lib"}, "lib/x86_64-linux-gnu", "no package may install"},
        // The helper's own folders (here var/lib/updater-helper and etc/updater-helper/keys), and
        // anything around them, with a list that would allow them.
        {{"srv"}, "srv/data", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        // The allowed list changes per case, and NoLeftovers is checked after every outcome.
        mKeyFolders = c.keyFolders;
        const auto before = TreeSnapshot(mRoot);
        const std::string result = Install(TestPackage::Product({c.folder}, {{c.folder + "/x", "x"}}));
        if (c.refusal.empty())
        {
            EXPECT_EQ(result, "");
            EXPECT_EQ(ReadFile(mRoot / c.folder / "x"), "x");
        }
        else
        {
            EXPECT_NE(result.find(c.refusal), std::string::npos) << result;
            EXPECT_EQ(TreeSnapshot(mRoot), before);
        }
        EXPECT_TRUE(NoLeftovers());
    }
}

TEST_F(PackageInstallerTest, TheHelpersOwnFoldersAreNeverOwned)
{
    // As with --root /: the key and state folders lie under the root.
    mKeyFolders = {"srv", "opt"};
    std::string error;
    // Each row is an owned folder and the reserved folder the refusal names: the reserved one
    // itself, one inside it, or one around it.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"srv/helper/state"}, "srv/helper/state"},
        {{"srv/helper/state/products"}, "srv/helper/state"},
        {{"srv/helper"}, "srv/helper/state"},
        {{"opt/keys"}, "opt/keys"},
    };
    for (const auto& [folders, reserved] : cases)
    {
        const int fd = [&]
        {
            TestPackage::Write(mDir / "p.pkg", TestPackage::Product(folders, {}));
            return ::open((mDir / "p.pkg").c_str(), O_RDONLY | O_CLOEXEC);
        }();
        // A fresh installer with these reserved folders, since the fixture's Install uses other
        // ones.
        PackageInstaller installer(mRoot.string(), *mState, {"opt/keys", "srv/helper/state"});
        const std::string result = installer.Install(fd, mFacts, mKeyFolders);
        ::close(fd);
        EXPECT_NE(result.find("the helper's own folder " + reserved), std::string::npos)
            << folders[0] << ": " << result;
    }
    // RelativeTo matches whole components: an empty root stands for /, and a folder outside the
    // root, such as /srv/rootless under /srv/root, gives "".
    EXPECT_EQ(PackageInstaller::RelativeTo("", "/var/lib/updater-helper"), "var/lib/updater-helper");
    EXPECT_EQ(PackageInstaller::RelativeTo("/srv/root", "/srv/root/etc/keys"), "etc/keys");
    EXPECT_EQ(PackageInstaller::RelativeTo("/srv/root", "/srv/rootless/keys"), "");
}

// opt/Kovalen is made a link to a real folder holding the product. The install must stop at the
// link with "not a folder" and change neither side.
TEST_F(PackageInstallerTest, ParentsAreWalkedWithoutFollowingLinks)
{
    // A link where a parent should be, even to a folder the helper trusts, is not followed: the
    // install would land wherever the link points.
    fs::create_directories(mDir / "elsewhere");
    fs::rename(mRoot / "opt/Kovalen", mDir / "elsewhere/Kovalen");
    fs::create_directory_symlink(mDir / "elsewhere/Kovalen", mRoot / "opt/Kovalen");
    const auto before = TreeSnapshot(mRoot);
    const auto beforeElsewhere = TreeSnapshot(mDir / "elsewhere");
    const std::string result = Install(NewVersion());
    EXPECT_NE(result.find("not a folder"), std::string::npos) << result;
    EXPECT_EQ(TreeSnapshot(mRoot), before);
    EXPECT_EQ(TreeSnapshot(mDir / "elsewhere"), beforeElsewhere);
    EXPECT_TRUE(NoLeftovers());
}

// A header whose name is wiped but whose checksum matches again must be reported as a damaged
// archive, not as an entry with an unsafe empty name.
TEST_F(PackageInstallerTest, DamagedHeadersAreNamedAsSuch)
{
    const fs::path package = mDir / "damaged.pkg";
    TestPackage::Write(
        package, TestPackage::Product({kProduct}, {{kProduct + "/a.txt", "a"}, {kProduct + "/b.txt", "b"}}));
    std::string bytes = ReadFile(package);
    // The second file's header with its name wiped and its checksum made to match again.
    const std::size_t header = bytes.find(kProduct + "/b.txt");
    ASSERT_NE(header, std::string::npos);
    // The first 100 bytes are the header's name field. The checksum is then recomputed as in the
    // size-limit test so the header still passes it.
    std::fill(bytes.begin() + static_cast<long>(header), bytes.begin() + static_cast<long>(header) + 100,
              '\0');
    bytes.replace(header + 148, 8, "        ");
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(bytes[header + i]);
    char checksum[8];
    std::snprintf(checksum, sizeof(checksum), "%06o", sum);
    bytes.replace(header + 148, 7, std::string(checksum, 6) + '\0');
    WriteFile(package, bytes);

    const std::string result = InstallFile(package);
    EXPECT_NE(result.find("damaged archive"), std::string::npos) << result;
    EXPECT_EQ(result.find("unsafe entry name \"\""), std::string::npos) << result;
}

// A helper killed during an install: the child process runs the install and dies at the chosen
// step, as the helper would at a power cut or a SIGKILL; the real helper then starts on the same
// root and state folder.
class InterruptedInstallTest : public PackageInstallerTest
{
protected:
    // A second existing folder with old content, so an install that stops halfway leaves a visible
    // mix of old and new.
    static constexpr const char* kSecond = "opt/Kovalen/Second";

    // HelperProcess needs the keys and sockets folders to start the real helper on this root and
    // state.
    void SetUp() override
    {
        PackageInstallerTest::SetUp();
        fs::create_directories(mRoot / kSecond);
        WriteFile(mRoot / kSecond / "s.txt", "old s");
        fs::create_directories(mKeys);
        fs::create_directories(mSockets);
    }

    // Installs a two-folder package in a child that dies before step diesAt.
    void InstallAndDie(std::size_t diesAt)
    {
        // Two existing folders and one new one with a missing parent: three moves, indices 0 to 2.
        const auto entries = TestPackage::Product({kProduct, kSecond, "opt/NewVendor/Tool"},
                                                  {{kProduct + "/a.txt", "new a"},
                                                   {std::string(kSecond) + "/s.txt", "new s"},
                                                   {"opt/NewVendor/Tool/t", "t"}});
        // The child runs the install and leaves with _exit at step diesAt, skipping destructors
        // and cleanup the way a kill would. If it never reaches that step it exits with 0, which
        // the status check refuses.
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            Install(entries, "",
                    [diesAt](std::size_t index)
                    {
                        if (index == diesAt)
                            ::_exit(3);
                        return true;
                    });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
        mState.reset(); // the test's hold on the state folder's lock
    }

    fs::path mKeys = mDir / "keys";
    fs::path mSockets = mDir / "sockets";
};

// Dying before move 1 leaves the first folder new, the second old, and the journal in place. The
// next helper start must roll the whole install back.
TEST_F(InterruptedInstallTest, TheNextStartRollsAHalfDoneInstallBack)
{
    const auto before = TreeSnapshot(mRoot);
    InstallAndDie(1); // the first folder is new, the second still old: a mixed install
    ASSERT_EQ(ReadFile(mRoot / kProduct / "a.txt"), "new a");
    ASSERT_EQ(ReadFile(mRoot / kSecond / "s.txt"), "old s");
    ASSERT_TRUE(fs::exists(mStateDir / "journal"));

    HelperProcess helper(mRoot, mKeys, mSockets, mStateDir);
    EXPECT_NE(helper.Log().find("rolled back the install of Product 2.0"), std::string::npos) << helper.Log();
    // The rolled-back tree has the old contents, the same inodes, and no parent left over from the
    // install.
    EXPECT_EQ(TreeSnapshot(mRoot), before); // old contents, the same inodes, no parent left made
    EXPECT_TRUE(NoLeftovers());
    helper.Stop();
    OpenState();
    // Nothing is recorded for Product after the rollback.
    EXPECT_EQ(Recorded("Product"), "(none)");
}

// Dying before step 3, after moves 0 to 2, means every folder has moved. The next start finishes
// the install and records all three folders instead of undoing it.
TEST_F(InterruptedInstallTest, TheNextStartFinishesAnInstallWhoseMovesWereAllMade)
{
    InstallAndDie(3); // after the last move, before the install was recorded
    HelperProcess helper(mRoot, mKeys, mSockets, mStateDir);
    EXPECT_NE(helper.Log().find("finished the install of Product 2.0"), std::string::npos) << helper.Log();
    EXPECT_EQ(ReadFile(mRoot / kProduct / "a.txt"), "new a");
    EXPECT_EQ(ReadFile(mRoot / kSecond / "s.txt"), "new s");
    EXPECT_EQ(ReadFile(mRoot / "opt/NewVendor/Tool/t"), "t");
    EXPECT_TRUE(NoLeftovers());
    helper.Stop();
    OpenState();
    EXPECT_EQ(Recorded("Product"), "2.0: " + kProduct + " " + kSecond + " opt/NewVendor/Tool");
}

// During the failing move 1, beforeMove takes the staging copy 0, which holds the old first
// folder, out of the root. The rollback cannot restore kProduct and reports it. The journal stays,
// and every later install is refused.
TEST_F(PackageInstallerTest, AFailedRollbackIsReportedAndKeepsTheOldVersion)
{
    const std::string second = "opt/Kovalen/Second";
    const auto entries =
        TestPackage::Product({kProduct, second}, {{kProduct + "/a.txt", "new a"}, {second + "/t", "tool"}});
    // The move of the second folder fails, and the staged old version of the first has been
    // taken away meanwhile: the first folder cannot be put back.
    const std::string result =
        Install(entries, "",
                [&](std::size_t index)
                {
                    if (index != 1)
                        return true;
                    for (const fs::directory_entry& entry : fs::directory_iterator(mRoot))
                    {
                        if (entry.path().filename().string().rfind(".updater-helper-", 0) == 0)
                            fs::rename(entry.path() / "0", mDir / "taken");
                    }
                    return false;
                });
    EXPECT_NE(result.find("the rollback failed too"), std::string::npos) << result;
    EXPECT_NE(result.find(kProduct), std::string::npos) << result;
    EXPECT_TRUE(fs::exists(mStateDir / "journal"));
    // Installs stay refused until someone looks.
    EXPECT_NE(Install(NewVersion()).find("could not be undone"), std::string::npos);
}

TEST_F(PackageInstallerTest, ADamagedJournalIsLeftAloneAndStopsInstalls)
{
    // A staging folder together with a journal that Recover cannot read.
    fs::create_directories(mRoot / ".updater-helper-Zz9Yy8/0");
    WriteFile(mStateDir / "journal",
              "updater-helper journal 1\nstaging .updater-helper-Zz9Yy8\nmove create 1 2");
    // Recover reports the journal as damaged and leaves the staging folder, since it may hold the
    // only copy of an old version. Installs stay refused afterwards.
    const std::string result = PackageInstaller::Recover(mRoot.string(), *mState);
    EXPECT_NE(result.find("damaged"), std::string::npos) << result;
    EXPECT_TRUE(fs::exists(mRoot / ".updater-helper-Zz9Yy8/0")); // may hold an old version
    EXPECT_NE(Install(NewVersion()).find("could not be undone"), std::string::npos);
}
