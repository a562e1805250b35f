#include "OneShotInstall.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "ChildProcess.h"
#include "HelperProcess.h"
#include "InstallRequest.h"
#include "Privileges.h"
#include "ScopedEnvironmentVariable.h"
#include "TempDir.h"
#include "TestPackage.h"

namespace fs = boost::filesystem;
using Kovalen::Helper::InstallRequest;
using Kovalen::Helper::OneShotInstall;
using Kovalen::Helper::PeerCredentials;
using Kovalen::Test::HelperProcess;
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
        mMaker = MinisignKey::Make(mDir.Path(), "maker");
        fs::copy_file(mMaker.publicKey, mKeys / "maker.pub");
        TestPackage::Write(mPackage,
                           TestPackage::Product({kProduct}, {{kProduct + "/version", "version 2"}}));
        mMaker.SignRelease(mPackage, "product-one", "2.0");
        fs::permissions(mPackage, fs::perms(0644));
        fs::permissions(mPackage.string() + ".minisig", fs::perms(0644));
    }

    // The exit code and what the helper printed on standard output and on standard error (kept
    // in the files out and err of the test's folder).
    int Install(const std::string& file, std::string& reply, std::string& log) const
    {
        return Install(file, mState, reply, log);
    }

    int Install(const std::string& file, const fs::path& state, std::string& reply, std::string& log) const
    {
        const int status =
            ChildProcess::RunAndWait({HELPER_PATH, "--root", mRoot.string(), "--keys", mKeys.string(),
                                      "--state", state.string(), "--install-file", file},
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
    MinisignKey mMaker;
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

// The one-shot mode is what is left to the user when the service's install failed: it runs while
// the service does, on the same root and state folder, and installs only while the service does not.
TEST_F(OneShotHelperTest, RunsBesideTheServiceOneInstallAtATime)
{
    UPDATER_SKIP_UNLESS_ROOT("the one-shot mode installs as root");
    ScopedEnvironmentVariable asker("PKEXEC_UID", std::to_string(kNobody));
    const fs::path sockets = mDir / "sockets";
    fs::create_directory(sockets);
    std::optional<HelperProcess> service;
    service.emplace(mRoot, mKeys, sockets, mState);

    // Declared before the lock, so that a failed assertion releases the lock before the one-shot
    // install is waited for.
    std::future<int> oneShot;
    // An install of the service under way: it holds the install lock and has its staging folder.
    struct Lock
    {
        int fd;
        ~Lock() { Release(); }
        void Release()
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    } serviceInstall{::open((mState / "install-lock").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(serviceInstall.fd, 0);
    ASSERT_EQ(::flock(serviceInstall.fd, LOCK_EX), 0);
    const fs::path staging = mRoot / ".updater-helper-Ab12Cd";
    fs::create_directories(staging / "0");

    std::string reply;
    std::string log;
    const auto errorOutput = [this]
    {
        std::ifstream file((mDir / "err").string());
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    oneShot = std::async(std::launch::async, [&] { return Install(mPackage.string(), reply, log); });
    // It checks and copies the package, then waits for the service's install to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (errorOutput().find("waiting for the install") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(errorOutput().find("waiting for the install"), std::string::npos) << errorOutput();
    EXPECT_FALSE(fs::exists(mRoot / kProduct));
    EXPECT_TRUE(fs::exists(staging / "0"));

    // A service (re)started meanwhile leaves that staging folder alone.
    service.reset();
    service.emplace(mRoot, mKeys, sockets, mState);
    EXPECT_NE(service->Log().find("another updater-helper is installing"), std::string::npos)
        << service->Log();
    EXPECT_TRUE(fs::exists(staging / "0"));

    serviceInstall.Release(); // the service's install ends: as if it had crashed, its staging is left
    ASSERT_EQ(oneShot.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(oneShot.get(), 0) << reply << log;
    EXPECT_EQ(reply, "ok\n");
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 2");
    EXPECT_FALSE(fs::exists(staging)); // cleaned under the lock, before the install

    // The service still serves, and knows what the one-shot installed: the same release again
    // repairs, an older one is refused.
    EXPECT_EQ(HelperProcess::Ask(service->SocketPath(), "hello")->find("unsupported"), 0u);
    EXPECT_EQ(HelperProcess::Ask(service->SocketPath(), OneShotInstall::RequestFor(mPackage.string())), "ok");
    const fs::path older = mPackages / "older.pkg";
    TestPackage::Write(older, TestPackage::Product({kProduct}, {{kProduct + "/version", "version 1"}}));
    mMaker.SignRelease(older, "product-one", "1.0");
    fs::permissions(older, fs::perms(0644));
    fs::permissions(older.string() + ".minisig", fs::perms(0644));
    EXPECT_NE(HelperProcess::Ask(service->SocketPath(), OneShotInstall::RequestFor(older.string()))
                  ->find("older than the installed version 2.0"),
              std::string::npos);
    EXPECT_EQ(Install(older.string(), reply, log), 1);
    EXPECT_NE(reply.find("older than the installed version 2.0"), std::string::npos) << reply;

    // Two services still exclude each other.
    EXPECT_THROW(HelperProcess(mRoot, mKeys, mDir / "sockets", mState), std::runtime_error);
    EXPECT_EQ(service->Stop(), 0);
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
