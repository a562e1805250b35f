#include "OneShotInstall.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <fstream>

#include "ChildProcess.h"
#include "InstallRequest.h"
#include "Privileges.h"
#include "ScopedEnvironmentVariable.h"
#include "TempDir.h"
#include "TestPackage.h"

namespace fs = boost::filesystem;
using Kovalen::Helper::InstallRequest;
using Kovalen::Helper::OneShotInstall;
using Kovalen::Helper::PeerCredentials;
using Kovalen::Test::MinisignKey;
using Kovalen::Test::ReadFile;
using Kovalen::Test::ScopedEnvironmentVariable;
using Kovalen::Test::TempDir;
using Kovalen::Test::TestPackage;
using Kovalen::UpdateManager::ChildProcess;

namespace
{

const std::string kProduct = "opt/Kovalen/Product";
constexpr uid_t kNobody = 65534; // Debian's base-passwd always has it

TEST(OneShotInstallTest, TakesOnlyTheDecimalIdOfAKnownUser)
{
    PeerCredentials peer;
    std::string error;
    ASSERT_TRUE(OneShotInstall::PeerFor("65534", 0, 42, peer, error)) << error;
    EXPECT_EQ(peer.uid, kNobody);
    EXPECT_EQ(peer.gid, 65534u);
    EXPECT_EQ(peer.pid, 42);
    ASSERT_TRUE(OneShotInstall::PeerFor("0", 1000, 42, peer, error)) << error;
    EXPECT_EQ(peer.uid, 0u);
    // Unset: the caller itself.
    ASSERT_TRUE(OneShotInstall::PeerFor(nullptr, kNobody, 42, peer, error)) << error;
    EXPECT_EQ(peer.uid, kNobody);

    const std::pair<const char*, const char*> refused[] = {
        {"", "not a user id"},
        {"-1", "not a user id"},
        {"+65534", "not a user id"},
        {" 65534", "not a user id"},
        {"65534 ", "not a user id"},
        {"0x10", "not a user id"},
        {"65534\n0", "not a user id"},
        {"4294967295", "not a user id"},
        {"99999999999", "not a user id"},
        {"4000000000", "no user has the id 4000000000"},
    };
    for (const auto& [text, message] : refused)
    {
        PeerCredentials untouched;
        untouched.uid = 7;
        error.clear();
        EXPECT_FALSE(OneShotInstall::PeerFor(text, 0, 42, untouched, error)) << text;
        EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(OneShotInstallTest, RequestCarriesAnyPathAsOneWord)
{
    for (const std::string path : {"/home/u/Downloads/Product.pkg", "/home/u/My Product.pkg",
                                   "/tmp/it's here/a'b'.pkg", "/tmp/x;id $(id) `id`.pkg"})
    {
        std::string parsed;
        std::string error;
        ASSERT_TRUE(InstallRequest::Parse(OneShotInstall::RequestFor(path), parsed, error))
            << path << ": " << error;
        EXPECT_EQ(parsed, path);
    }
}

// The real helper in its one-shot mode, as pkexec runs it, on a signed package in a folder open
// to every user.
class OneShotHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::permissions(mDir.Path(), fs::perms(0755));
        for (const fs::path& folder : {mRoot, mKeys, mPackages})
            fs::create_directory(folder);
        fs::permissions(mPackages, fs::perms(0755));
        const MinisignKey maker = MinisignKey::Make(mDir.Path(), "maker");
        fs::copy_file(maker.publicKey, mKeys / "maker.pub");
        TestPackage::Write(mPackage,
                           TestPackage::Product({kProduct}, {{kProduct + "/version", "version 2"}}));
        maker.SignRelease(mPackage, "product-one", "2.0");
        fs::permissions(mPackage, fs::perms(0644));
        fs::permissions(mPackage.string() + ".minisig", fs::perms(0644));
    }

    // The exit code and what the helper printed on standard output and on standard error.
    int Install(const std::string& file, std::string& reply, std::string& log) const
    {
        const int status = ChildProcess::RunAndWait(
            {HELPER_PATH, "--root", mRoot.string(), "--keys", mKeys.string(), "--state", mState.string(),
             "--install-file", file},
            {"/dev/null", (mDir / "out").string(), (mDir / "err").string()});
        reply = ReadFile(mDir / "out");
        log = ReadFile(mDir / "err");
        return status / 256;
    }

    TempDir mDir;
    fs::path mRoot = mDir / "root";
    fs::path mKeys = mDir / "keys";
    fs::path mPackages = mDir / "packages";
    fs::path mState = mDir / "state";
    fs::path mPackage = mPackages / "Product one.pkg";
};

TEST_F(OneShotHelperTest, InstallsAGoodPackageAndRefusesABadOneAsTheService)
{
    UPDATER_SKIP_UNLESS_ROOT("the one-shot mode installs as root");
    ScopedEnvironmentVariable asker("PKEXEC_UID", std::to_string(kNobody));
    std::string reply;
    std::string log;

    // Read as the user who asked: a file only root may read is refused.
    fs::permissions(mPackage, fs::perms(0600));
    EXPECT_EQ(Install(mPackage.string(), reply, log), 1);
    EXPECT_NE(reply.find("cannot open the package"), std::string::npos) << reply;
    EXPECT_NE(log.find("request from uid 65534 pid "), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(mRoot));
    fs::permissions(mPackage, fs::perms(0644));

    // A package changed after signing.
    const fs::path tampered = mPackages / "tampered.pkg";
    fs::copy_file(mPackage, tampered);
    fs::copy_file(mPackage.string() + ".minisig", tampered.string() + ".minisig");
    {
        // Same size, one byte changed: the signed size holds, the digest does not.
        std::fstream file(tampered.string(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(600);
        file.put('\x7f');
    }
    EXPECT_EQ(Install(tampered.string(), reply, log), 1);
    EXPECT_NE(reply.find("bad signature"), std::string::npos) << reply;
    EXPECT_TRUE(fs::is_empty(mRoot));

    {
        ScopedEnvironmentVariable forged("PKEXEC_UID", "0 ");
        EXPECT_EQ(Install(mPackage.string(), reply, log), 1);
        EXPECT_NE(reply.find("PKEXEC_UID is not a user id"), std::string::npos) << reply;
    }

    EXPECT_EQ(Install(mPackage.string(), reply, log), 0) << reply << log;
    EXPECT_EQ(reply, "ok\n");
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 2");
    EXPECT_NE(log.find("\"" + mPackage.string() + "\": ok ("), std::string::npos) << log;
}

TEST_F(OneShotHelperTest, RefusesToRunWithoutRoot)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "needs a normal user: root may run the one-shot mode";
    std::string reply;
    std::string log;
    EXPECT_EQ(Install(mPackage.string(), reply, log), 1);
    EXPECT_EQ(reply, "--install-file needs root: run it through pkexec\n");
    EXPECT_TRUE(fs::is_empty(mRoot));
}

} // namespace
