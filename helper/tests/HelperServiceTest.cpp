/*
 * Drives the real helper process end to end: the fixture builds a sandbox root, a key folder
 * holding only the maker's public key, and a signed package, then each test starts the helper
 * through HelperProcess, sends requests over its Unix socket and checks the reply text, the files
 * under the root and the helper's log. Requests are framed with MessageFrame. RequestBytes builds
 * one request frame and Replies splits a received byte stream back into reply texts, so a test can
 * put several frames on one connection. Tests that ask as another user, or check root-only rules,
 * skip unless run as root.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "HelperProcess.h"
#include "MessageFrame.h"
#include "Privileges.h"
#include "TempDir.h"
#include "TestPackage.h"

namespace fs = boost::filesystem;
using Kovalen::IPC::MessageFrame;
using Kovalen::Test::HelperProcess;
using Kovalen::Test::MinisignKey;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::TestPackage;
using Kovalen::Test::TreeSnapshot;
using Kovalen::Test::WriteFile;

namespace
{

// Folder, relative to the sandbox root, that every test package installs; its version and padding
// files are what tests read back.
const std::string kProduct = "opt/Kovalen/Product";
// The request prefix the helper accepts, followed directly by the package path.
const std::string kCommand = HelperProcess::kCommand;

// The real helper with a sandbox root, a key folder holding the maker's key, and a signed
// package of the product. The folder is open to every user, so that tests may ask as another.
class HelperServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The temporary folder is opened to 0755 so that a client running as another user can
        // reach the packages below it.
        fs::permissions(mDir.Path(), fs::perms(0755));
        for (const fs::path& folder : {mRoot, mKeys, mSockets, mPackages})
            fs::create_directory(folder);
        // Only the packages folder is opened as well; root, keys and sockets keep the mode
        // create_directory gave them.
        fs::permissions(mPackages, fs::perms(0755));
        // Only the maker's public key goes into the key folder, so a package signed by any key
        // made later is refused as unknown.
        mMaker = MinisignKey::Make(mDir.Path(), "maker");
        fs::copy_file(mMaker.publicKey, mKeys / "maker.pub");
        // The default package every test installs: content "version 2", signed as release 2.0.
        mPackage = MakePackage("Product.pkg", "version 2");
    }

    // A package of the product whose version file holds content, signed as release
    // releaseVersion of the SKU "Product".
    fs::path MakePackage(const std::string& name, const std::string& content, std::size_t padding = 0,
                         const std::string& releaseVersion = "2.0") const
    {
        // Must run after SetUp, since it writes into the packages folder SetUp creates.
        const fs::path package = mPackages / name;
        // The manifest lists only kProduct. The padding file lets a test make a large package, for
        // example 64 MiB in the mid-install test; with padding 0 the file is empty.
        TestPackage::Write(
            package, TestPackage::Product({kProduct}, {{kProduct + "/version", content},
                                                       {kProduct + "/padding", std::string(padding, 'p')}}));
        // The signature's trusted comment carries the SKU and release version the helper checks
        // against what is installed.
        mMaker.SignRelease(package, "Product", releaseVersion);
        // Both the package and its .minisig are made readable by everyone so a client asking as
        // nobody can open them; tests that want them unreadable change the bits afterwards.
        fs::permissions(package, fs::perms(0644));
        fs::permissions(package.string() + ".minisig", fs::perms(0644));
        return package;
    }

    TempDir mDir;
    // Members are initialised in declaration order, so mDir exists before these four paths are
    // derived from it.
    fs::path mRoot = mDir / "root";
    fs::path mKeys = mDir / "keys";
    fs::path mSockets = mDir / "sockets";
    fs::path mPackages = mDir / "packages";
    // Set in SetUp; the key whose signatures the helper accepts.
    MinisignKey mMaker;
    // The default package Product.pkg, set in SetUp.
    fs::path mPackage;
};

// Encodes value as 4 big-endian bytes, for example 7 becomes 00 00 00 07; used to hand-build
// length prefixes and entry lengths for broken frames.
std::string U32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return bytes;
}

std::string RequestBytes(const std::string& message)
{
    // A well-formed request carries a "source" string and a "message" data entry; tests drop or
    // change one of these to make bad requests.
    MessageFrame request(MessageFrame::Kind::Request);
    request.AddString("source", "updater");
    request.AddData("message", message);
    return *request.Encode();
}

// The reply texts in received, in order; "<broken>" for bytes that are not a reply frame.
std::vector<std::string> Replies(const std::string& received)
{
    std::vector<std::string> replies;
    std::string_view rest = received;
    // Each frame is a 4-byte length followed by that many bytes; a tail shorter than 4 bytes is
    // dropped without a marker.
    while (rest.size() >= 4)
    {
        const std::uint32_t length =
            MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(rest.data()));
        MessageFrame reply;
        // A frame cut short, one that does not decode, one that is not a reply, or one without a
        // message entry ends the scan with one "<broken>" marker, so a test sees a wrong count or
        // text rather than misread bytes.
        if (rest.size() < 4 + length || !MessageFrame::Decode(rest.substr(4, length), reply) ||
            reply.GetKind() != MessageFrame::Kind::Reply || !reply.FindData("message"))
        {
            replies.push_back("<broken>");
            break;
        }
        replies.emplace_back(*reply.FindData("message"));
        // Moves past the prefix and body together, so the next loop reads the following frame's
        // length.
        rest.remove_prefix(4 + length);
    }
    return replies;
}

} // namespace

TEST_F(HelperServiceTest, InstallsASignedPackageAndLogsTheRequest)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    struct stat status
    {
    };
    ASSERT_EQ(::stat(helper.SocketPath().c_str(), &status), 0);
    // The socket must be writable by every user (0666) so that any client can connect.
    EXPECT_EQ(status.st_mode & 0777, 0666u);

    // Ask returns an optional; it is compared against "ok" directly, so an empty result fails too.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 2");
    const std::string log = helper.Log();
    // The log must name the asking uid, here the test's own effective uid, before the pid.
    EXPECT_NE(log.find("request from uid " + std::to_string(::geteuid()) + " pid "), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"" + mPackage.string() + "\": ok ("), std::string::npos) << log;

    // A clean stop must exit with 0 and remove the socket file.
    EXPECT_EQ(helper.Stop(), 0);
    EXPECT_FALSE(fs::exists(helper.SocketPath()));
}

TEST_F(HelperServiceTest, RefusedRequestsInstallNothing)
{
    const MinisignKey stranger = MinisignKey::Make(mDir.Path(), "stranger");
    const std::string good = mPackage.string();
    // Copies the good package and its signature under a new name, then lets change alter one of
    // them, so each case differs from the good package in one way.
    auto variant = [&](const std::string& name, const std::function<void(const fs::path&)>& change)
    {
        const fs::path package = mPackages / name;
        fs::copy_file(mPackage, package);
        fs::copy_file(good + ".minisig", package.string() + ".minisig");
        change(package);
        return package.string();
    };
    const std::string unsigned_ =
        variant("unsigned.pkg", [](const fs::path& p) { fs::remove(p.string() + ".minisig"); });
    const std::string wrong =
        variant("wrong.pkg",
                [&](const fs::path& p)
                {
                    // A valid signature by the maker, but of another package, takes the place of
                    // this package's signature.
                    fs::copy_file(MakePackage("other.pkg", "other").string() + ".minisig",
                                  p.string() + ".minisig", fs::copy_option::overwrite_if_exists);
                });
    const std::string truncated =
        variant("truncated.pkg", [](const fs::path& p) { fs::resize_file(p, 1024); });
    const std::string unknown =
        variant("unknown.pkg", [&](const fs::path& p) { stranger.SignRelease(p, "Product", "2.0"); });
    const std::string comment = variant("comment.pkg",
                                        [](const fs::path& p)
                                        {
                                            std::string signature = ReadFile(p.string() + ".minisig");
                                            // The trusted comment's text starts right after this
                                            // 18-character label (including its leading newline);
                                            // one character is inserted there, so the refusal must
                                            // name the trusted comment.
                                            const std::size_t at = signature.find("\ntrusted comment: ") + 18;
                                            signature.insert(at, "x");
                                            WriteFile(p.string() + ".minisig", signature);
                                        });
    // Re-signed with minisign's -l option; the helper refuses this signature with a reply naming
    // "legacy".
    const std::string legacy = variant("legacy.pkg", [&](const fs::path& p) { mMaker.Sign(p, {"-l"}); });
    // A correctly signed package whose path holds a space, used for the unquoted and badly quoted
    // forms below and the well-quoted one at the end.
    const std::string spaced = variant("with space.pkg", [](const fs::path&) {});

    // Each case pairs a message with a fragment the reply must contain: other commands, other
    // installer arguments, extra words, shell metacharacters and unquoted or half-quoted paths are
    // unsupported; the rest are signature, size and file-type refusals.
    const std::pair<std::string, std::string> cases[] = {
        {"run /bin/sh -c 'touch /tmp/x'", "unsupported request"},
        {"run /usr/sbin/installer -verboseR -target /tmp -pkg " + good, "unsupported request"},
        {kCommand + good + " -extra", "unsupported request"},
        {kCommand + spaced, "unsupported request"},
        {kCommand + "\"" + spaced + "\"", "unsupported request"},
        {kCommand + "'" + spaced, "unsupported request"},
        {kCommand + good + ";id", "unsupported request"},
        {kCommand + unsigned_, "not signed"},
        {kCommand + wrong, "bad signature"},
        {kCommand + truncated, "not the"},
        {kCommand + unknown, "unknown key"},
        {kCommand + comment, "trusted comment"},
        {kCommand + legacy, "legacy"},
        {kCommand + mPackages.string(), "not a regular file"},
        {kCommand + "/dev/zero", "not a regular file"},
    };
    HelperProcess helper(mRoot, mKeys, mSockets);
    for (const auto& [message, refusal] : cases)
    {
        const std::optional<std::string> reply = HelperProcess::Ask(helper.SocketPath(), message);
        ASSERT_TRUE(reply) << message;
        EXPECT_NE(reply->find(refusal), std::string::npos) << message << ": " << *reply;
        // Every refusal is one line, and the root stays empty after each, so no refused request
        // installs anything.
        EXPECT_EQ(reply->find('\n'), std::string::npos);
        EXPECT_TRUE(fs::is_empty(mRoot)) << message;
    }
    // The same path correctly quoted is fine.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + "'" + spaced + "'"), "ok");
}

TEST_F(HelperServiceTest, ReadsThePackageWithTheClientsRights)
{
    UPDATER_SKIP_UNLESS_ROOT("asking as another user");
    // The uid and gid this file treats as an unprivileged user.
    const uid_t nobody = 65534;
    HelperProcess helper(mRoot, mKeys, mSockets);

    fs::permissions(mPackage, fs::perms(0600)); // root may read it; the client may not
    // The helper runs as root, yet must fail to open a package the client may not read, and
    // reports the system error text.
    const auto refused =
        HelperProcess::AskAs(nobody, nobody, helper.SocketPath(), kCommand + mPackage.string());
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("cannot open the package"), std::string::npos) << *refused;
    EXPECT_NE(refused->find("Permission denied"), std::string::npos) << *refused;
    EXPECT_TRUE(fs::is_empty(mRoot));

    fs::permissions(mPackage, fs::perms(0644));
    // A signature the client cannot read is treated like a missing one.
    fs::permissions(mPackage.string() + ".minisig", fs::perms(0600));
    const auto unsigned_ =
        HelperProcess::AskAs(nobody, nobody, helper.SocketPath(), kCommand + mPackage.string());
    ASSERT_TRUE(unsigned_);
    EXPECT_NE(unsigned_->find("not signed"), std::string::npos) << *unsigned_;

    fs::permissions(mPackage.string() + ".minisig", fs::perms(0644));
    EXPECT_EQ(HelperProcess::AskAs(nobody, nobody, helper.SocketPath(), kCommand + mPackage.string()), "ok");
    struct stat status
    {
    };
    ASSERT_EQ(::stat((mRoot / kProduct / "version").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u); // installed as root, whoever asked
    // The log records the client's uid, not the helper's.
    EXPECT_NE(helper.Log().find("request from uid 65534 pid"), std::string::npos);
}

TEST_F(HelperServiceTest, BrokenFramesEndOnlyTheirConnection)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    // A well-formed entry: a type byte, a 4-byte length with the name "message", then a 4-byte
    // length with the value "ok"; the cases below reuse, cut or retag it.
    const std::string entry = std::string(1, '\x02') + U32(7) + "message" + U32(2) + "ok";
    // Each case is a 4-byte length then, when present, a kind byte; the reply kind 0x02 must not
    // be accepted from a client, and the case announcing the maximum length sends only one entry,
    // so the helper must give up once the client stops.
    const std::pair<std::string, std::string> cases[] = {
        {"unknown kind", U32(1) + "\x07"},
        {"zero length", U32(0)},
        {"longer than the format allows", U32(MessageFrame::kMaxFrameLength + 1) + "\x01"},
        {"unknown entry type",
         U32(1 + static_cast<std::uint32_t>(entry.size())) + "\x01" + "\x05" + entry.substr(1)},
        {"entry cut short", U32(1 + 5) + "\x01" + entry.substr(0, 5)},
        {"16 MiB announced, less sent", U32(MessageFrame::kMaxFrameLength) + "\x01" + entry},
        {"prefix cut short", std::string("\x00\x00", 2)},
        {"a reply from the client", U32(1 + static_cast<std::uint32_t>(entry.size())) + "\x02" + entry},
    };
    for (const auto& [name, bytes] : cases)
    {
        // The client stops sending; the helper must end the connection without a reply.
        EXPECT_EQ(HelperProcess::Exchange(helper.SocketPath(), bytes, true), "") << name;
    }
    // After every broken connection the helper still serves a new client, and the broken frames
    // were logged.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
    EXPECT_NE(helper.Log().find("broken"), std::string::npos);
}

TEST_F(HelperServiceTest, OneReplyPerRequestInOrderOnOneConnection)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    // A frame of kind Message, not Request; it gets no reply and its install command must not run.
    MessageFrame message(MessageFrame::Kind::Message);
    message.AddData("message", kCommand + mPackage.string());
    MessageFrame noMessage(MessageFrame::Kind::Request);
    noMessage.AddString("source", "updater");
    // Five frames on one connection: unsupported text, the Message frame, a request with a 70 KiB
    // message, a request without a message entry, and a good install.
    const std::string bytes = RequestBytes("hello") + *message.Encode() +
                              RequestBytes(std::string(70 * 1024, 'x')) + *noMessage.Encode() +
                              RequestBytes(kCommand + mPackage.string());
    const std::vector<std::string> replies =
        Replies(HelperProcess::Exchange(helper.SocketPath(), bytes, true));
    ASSERT_EQ(replies.size(), 4u); // the message without reply gets none, and installs nothing
    EXPECT_NE(replies[0].find("unsupported request"), std::string::npos);
    // The 70 KiB message is refused for its size, not cut and parsed.
    EXPECT_NE(replies[1].find("larger than"), std::string::npos);
    EXPECT_NE(replies[2].find("no \"message\""), std::string::npos);
    EXPECT_EQ(replies[3], "ok");
}

TEST_F(HelperServiceTest, ManyClientsAtOnceAllGetTheirAnswer)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    // One user may hold 8 connections at once; as root, two more users ask beside the first.
    const int clients = ::geteuid() == 0 ? 24 : 8;
    std::vector<std::future<std::optional<std::string>>> answers;
    for (int i = 0; i < clients; ++i)
    {
        const std::string message =
            i % 3 == 0 ? "nonsense " + std::to_string(i) : kCommand + mPackage.string();
        // The first 8 clients ask as the test's own user; as root, clients 8 to 15 share uid 70101
        // and clients 16 to 23 share uid 70102, from i / 8, so each user holds 8 connections.
        const uid_t uid = i < 8 ? ::geteuid() : static_cast<uid_t>(70100 + i / 8);
        answers.push_back(std::async(std::launch::async,
                                     [&, message, uid]
                                     {
                                         return uid == ::geteuid()
                                                    ? HelperProcess::Ask(helper.SocketPath(), message)
                                                    : HelperProcess::AskAs(uid, uid, {}, helper.SocketPath(),
                                                                           message);
                                     }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i)
    {
        const std::optional<std::string> reply = answers[i].get();
        ASSERT_TRUE(reply) << i;
        if (i % 3 == 0)
            EXPECT_NE(reply->find("unsupported request"), std::string::npos) << *reply;
        else
            EXPECT_EQ(*reply, "ok");
    }
    // Many installs of the same package at once still leave the one whole version; the default
    // package's padding is empty.
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 2");
    EXPECT_EQ(fs::file_size(mRoot / kProduct / "padding"), 0u);
}

TEST_F(HelperServiceTest, ClientLeavingMidInstallLeavesAWholeVersion)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    // Release 2.0 is installed first, so the later install replaces an existing version.
    ASSERT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
    // A release 3.0 padded with 64 MiB, so the install takes long enough for the client to be gone
    // before it ends.
    const fs::path big = MakePackage("Big.pkg", "version 3", 64 * 1024 * 1024, "3.0");

    // The client tool is run with --no-wait and returns 0; the log then shows the helper finished
    // the install on its own.
    ASSERT_EQ(
        TestPackage::Run({HELPER_CLIENT_PATH, "--no-wait", helper.SocketPath(), kCommand + big.string()}), 0);
    ASSERT_TRUE(helper.WaitForLog("Big.pkg\": ok", std::chrono::seconds(60))) << helper.Log();
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 3");
    // Both the new version text and the full padding are present, so the root holds release 3.0
    // whole, not a mix with 2.0.
    EXPECT_EQ(fs::file_size(mRoot / kProduct / "padding"), 64u * 1024 * 1024);
}

TEST_F(HelperServiceTest, StaleSocketIsReplacedButOtherFilesAreNot)
{
    // The socket file name the helper uses inside its socket folder.
    const fs::path socketPath = mSockets / "com.Kovalen.UpdaterHelper.socket";
    {
        // A socket file nobody listens on any more, as a helper that was killed leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        // Binding creates the socket file; closing without listening leaves it with no one
        // accepting on it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    {
        HelperProcess helper(mRoot, mKeys, mSockets);
        // The helper removes such a socket and binds a fresh one, and logs that it did.
        EXPECT_NE(helper.Log().find("replaced the stale socket"), std::string::npos);
        EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");

        // A second helper on the same socket refuses to start.
        EXPECT_THROW(HelperProcess(mRoot, mKeys, mSockets), std::runtime_error);
        // The first helper keeps serving after the second failed to start; a find result of 0
        // means the reply begins with "unsupported".
        EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), "hello")->find("unsupported"), 0u);
    }
    // Leaving the scope stops the helper, which removes its socket.
    EXPECT_FALSE(fs::exists(socketPath));

    // A regular file in the socket's place makes the helper refuse to start and stays as it was.
    WriteFile(socketPath, "not a socket");
    EXPECT_THROW(HelperProcess(mRoot, mKeys, mSockets), std::runtime_error);
    EXPECT_EQ(ReadFile(socketPath), "not a socket");
}

TEST_F(HelperServiceTest, TakesTheSocketSystemdHandsOver)
{
    const fs::path socketPath = mSockets / "activated.socket";
    // The test binds and listens itself, then hands the descriptor to the child as descriptor 3,
    // the way socket activation passes it.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    const TempDir logDir;
    const std::string logPath = (logDir / "log").string();
    // The socket folder given to the helper does not exist; with a socket handed over, it must not
    // be created.
    const std::string root = mRoot.string(), keys = mKeys.string(), sockets = (mDir / "unused").string();
    const std::string state = (mDir / "state").string();
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Zero-filled past the prefix, so the digits written in the child after fork stay terminated;
    // LISTEN_PID must carry the child's own pid, which execve keeps.
    char pidVariable[32] = "LISTEN_PID=";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // The child sets what systemd would: the socket at descriptor 3 and its own pid.
        ::dup2(log, 2);
        ::dup2(listener, 3);
        char digits[16];
        int count = 0;
        // Digits come out in reverse and are then copied behind the 11-character prefix; for
        // example pid 4021 gives 1, 2, 0, 4 and then the text LISTEN_PID=4021.
        for (pid_t value = ::getpid(); value > 0; value /= 10)
            digits[count++] = static_cast<char>('0' + value % 10);
        for (int i = 0; i < count; ++i)
            pidVariable[11 + i] = digits[count - 1 - i];
        char fdsVariable[] = "LISTEN_FDS=1";
        // The helper's environment holds only these two variables.
        char* environment[] = {pidVariable, fdsVariable, nullptr};
        const char* argv[] = {HELPER_PATH, "--root",      root.c_str(),   "--keys",        keys.c_str(),
                              "--state",   state.c_str(), "--socket-dir", sockets.c_str(), nullptr};
        ::execve(HELPER_PATH, const_cast<char**>(argv), environment);
        ::_exit(127);
    }
    ::close(listener);
    ::close(log);
    // Polls the log every 10 ms, up to about 10 s, until the helper reports it is listening.
    for (int i = 0; i < 1000 && ReadFile(logPath).find("listening on") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The helper must listen on the handed-over socket's path, not on a socket in its socket
    // folder.
    EXPECT_NE(ReadFile(logPath).find("listening on " + socketPath.string()), std::string::npos)
        << ReadFile(logPath);
    EXPECT_EQ(HelperProcess::Ask(socketPath.string(), kCommand + mPackage.string()), "ok");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGTERM must lead to a normal exit with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(mDir / "unused"));
}

TEST_F(HelperServiceTest, SignedFactsAreCheckedBeforeAnythingIsCopied)
{
    const MinisignKey stranger = MinisignKey::Make(mDir.Path(), "stranger");
    // Unlike the first variant, each package gets a fresh signature, with the trusted comment
    // chosen per case.
    const auto variant = [&](const std::string& name, const std::function<void(const fs::path&)>& sign)
    {
        const fs::path package = mPackages / name;
        fs::copy_file(mPackage, package);
        sign(package);
        fs::permissions(package.string() + ".minisig", fs::perms(0644));
        return package.string();
    };
    // The real size of the package as text, for signatures that state a size.
    const std::string size = std::to_string(fs::file_size(mPackage));
    const std::pair<std::string, std::string> cases[] = {
        {variant("plain.pkg", [&](const fs::path& p) { mMaker.Sign(p); }), "trusted comment is not a list"},
        {variant("nofacts.pkg",
                 [&](const fs::path& p) {
                     // Only a release fact; the reply names the missing sku.
                     mMaker.Sign(p, {"-t", "release=2.0"});
                 }),
         "lacks sku"},
        {variant("noversion.pkg",
                 [&](const fs::path& p) {
                     // SKU and size, but no version.
                     mMaker.Sign(p, {"-t", "sku=Product size=" + size});
                 }),
         "lacks version"},
        {variant("short.pkg",
                 [&](const fs::path& p) {
                     // The signed size is one byte short; the refusal names the signed size, for
                     // example a 3000-byte package signed with size=2999 is refused as "not the
                     // 2999 bytes".
                     mMaker.Sign(
                         p, {"-t", "sku=Product version=2.0 size=" + std::to_string(std::stoull(size) - 1)});
                 }),
         "not the " + std::to_string(std::stoull(size) - 1) + " bytes"},
        {variant("long.pkg",
                 [&](const fs::path& p) {
                     mMaker.Sign(
                         p, {"-t", "sku=Product version=2.0 size=" + std::to_string(std::stoull(size) + 1)});
                 }),
         "not the"},
    };
    HelperProcess helper(mRoot, mKeys, mSockets);
    for (const auto& [package, refusal] : cases)
    {
        const std::optional<std::string> reply = HelperProcess::Ask(helper.SocketPath(), kCommand + package);
        ASSERT_TRUE(reply) << package;
        EXPECT_NE(reply->find(refusal), std::string::npos) << package << ": " << *reply;
        // Each refusal leaves the root empty, so the signed facts are checked before anything is
        // copied.
        EXPECT_TRUE(fs::is_empty(mRoot)) << package;
    }

    // The signature is judged before the package is opened: a package the client may not read,
    // under a signature of an unknown key, is refused for its key.
    const std::string unreadable =
        variant("unreadable.pkg", [&](const fs::path& p) { stranger.SignRelease(p, "Product", "2.0"); });
    // Mode 0 keeps the package from nobody when the test runs as root, and from the test's own
    // user otherwise, since it denies the owner as well.
    fs::permissions(unreadable, fs::perms(0));
    const uid_t nobody = 65534;
    const std::optional<std::string> reply =
        ::geteuid() == 0 ? HelperProcess::AskAs(nobody, nobody, helper.SocketPath(), kCommand + unreadable)
                         : HelperProcess::Ask(helper.SocketPath(), kCommand + unreadable);
    ASSERT_TRUE(reply);
    // The refusal names the key, not the unreadable file.
    EXPECT_NE(reply->find("unknown key"), std::string::npos) << *reply;
}

TEST_F(HelperServiceTest, OlderReleasesAreRefusedWhateverTheirName)
{
    const fs::path state = mDir / "state";
    // Named like a newer release but signed as 1.0; the helper goes by the signed version, not the
    // name.
    const fs::path older = MakePackage("Product-2.1-latest.pkg", "version 1", 0, "1.0");
    {
        // The state folder keeps the installed version across helper restarts.
        HelperProcess helper(mRoot, mKeys, mSockets, state);
        ASSERT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
        const auto reply = HelperProcess::Ask(helper.SocketPath(), kCommand + older.string());
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find("Product 1.0 is older than the installed version 2.0"), std::string::npos)
            << *reply;
    }
    // After a restart too; the same version installs again (a repair).
    HelperProcess helper(mRoot, mKeys, mSockets, state);
    // After a restart with the same state, release 1.0 is still refused and the installed files
    // stay at version 2.
    EXPECT_NE(HelperProcess::Ask(helper.SocketPath(), kCommand + older.string())->find("older"),
              std::string::npos);
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 2");
    // The release already installed is accepted again.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
    struct stat status
    {
    };
    ASSERT_EQ(::stat(state.c_str(), &status), 0);
    // The state folder is private to its owner (0700).
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(HelperServiceTest, ASecondHelperOnTheSameRootTouchesNothing)
{
    const fs::path state = mDir / "state";
    HelperProcess helper(mRoot, mKeys, mSockets, state);
    // What an install in progress has under the root.
    fs::create_directories(mRoot / ".updater-helper-Ab12Cd/0");
    const fs::path otherSockets = mDir / "other-sockets";
    fs::create_directory(otherSockets);
    // Both the running helper's state folder and a fresh one must be refused, and neither attempt
    // may remove the install in progress.
    for (const fs::path& otherState : {state, mDir / "other-state"})
    {
        try
        {
            HelperProcess second(mRoot, mKeys, otherSockets, otherState);
            ADD_FAILURE() << "a second helper started with the state folder " << otherState;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("another updater-helper is running"), std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(fs::exists(mRoot / ".updater-helper-Ab12Cd/0"));
    }
    EXPECT_FALSE(fs::exists(mDir / "other-state")); // nothing made either
    // The running helper is untouched by the failed starts and still answers.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), "hello")->find("unsupported"), 0u);
}

TEST_F(HelperServiceTest, AUserLockingTheRootCannotKeepTheHelperAway)
{
    UPDATER_SKIP_UNLESS_ROOT("a helper that is not root locks the root folder itself");
    // Any user who can open the install root can lock it; as root, the helper's lock is elsewhere.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0)
    {
        // The child drops to nobody before locking, so an ordinary user holds the lock on the
        // root; 'y' tells the parent it was taken.
        const int fd = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? ::open(mRoot.c_str(), O_RDONLY) : -1;
        const char result = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &result, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char result = 0;
    // Blocks until the child has reported.
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(result, 'y');
    {
        // The helper starts and installs even though another user holds a lock on the root.
        HelperProcess helper(mRoot, mKeys, mSockets);
        EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
        // A second helper with another socket folder and state is still refused, so the helper's
        // own lock keeps a second instance away.
        EXPECT_THROW(HelperProcess(mRoot, mKeys, mDir / "packages", mDir / "other-state"),
                     std::runtime_error);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
}

TEST_F(HelperServiceTest, FoldersAboveTheRootMustBeRoots)
{
    UPDATER_SKIP_UNLESS_ROOT("the folders above the root are checked when the helper runs as root");
    // Whoever may write a folder above the root could swap the root for another tree.
    const fs::path open = mDir / "open";
    fs::create_directories(open / "root");
    // A root owned by root inside a folder every user may write is refused.
    fs::permissions(open, fs::perms(0777));
    EXPECT_THROW(HelperProcess(open / "root", mKeys, mSockets), std::runtime_error);
    // A sticky folder such as /tmp is fine while the folder in it is root's.
    fs::permissions(open, fs::perms(01777));
    EXPECT_NO_THROW(HelperProcess(open / "root", mKeys, mSockets));
    // Once the root belongs to nobody, a folder inside it is refused as an install root.
    ASSERT_EQ(::chown((open / "root").c_str(), 65534, 65534), 0);
    fs::create_directories(open / "root/inner");
    EXPECT_THROW(HelperProcess(open / "root/inner", mKeys, mSockets), std::runtime_error);
}
