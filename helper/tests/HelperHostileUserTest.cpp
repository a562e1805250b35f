// The helper as a hostile local user meets it: another uid, its own processes to stop, many
// connections, sparse files, floods. Each test drives the real helper process.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>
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
using Kovalen::Test::WriteFile;

namespace
{

// Installs under opt, the only folder the maker's key may install into, because SetUp gives it no
// maker.folders file.
const std::string kProduct = "opt/Kovalen/Product";
const std::string kCommand = HelperProcess::kCommand;
// The uid that requests are made as when a test needs a user other than the one running it.
constexpr uid_t kNobody = 65534;

// A tmpfs of the given size mounted on a folder for the test's life: a small filesystem to fill.
class ScopedTmpfs
{
public:
    // Mounting needs root. nosuid and nodev keep setuid files and device nodes on the mount inert.
    // A failure throws, which fails the test at construction.
    ScopedTmpfs(const fs::path& where, std::size_t mebibytes) : mWhere(where)
    {
        const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0755";
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            throw std::runtime_error("cannot mount a tmpfs: " + std::string(std::strerror(errno)));
    }
    // A detached unmount succeeds even while something still has files open on the mount.
    ~ScopedTmpfs() { ::umount2(mWhere.c_str(), MNT_DETACH); }

    std::uint64_t Free() const
    {
        struct statvfs status
        {
        };
        ::statvfs(mWhere.c_str(), &status);
        // Bytes free to ordinary users: available blocks times the fragment size. Tests compare
        // this before and after a request to show that nothing was left or held on the mount.
        return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    }

private:
    fs::path mWhere;
};

class HelperHostileUserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Opened for traversal by everyone, so that requests made as other uids can reach the
        // package folder beneath it.
        fs::permissions(mDir.Path(), fs::perms(0755));
        for (const fs::path& folder : {mRoot, mKeys, mSockets, mPackages})
            fs::create_directory(folder);
        fs::permissions(mPackages, fs::perms(0755));
        mMaker = MinisignKey::Make(mDir.Path(), "maker");
        // Only maker.pub is trusted, and without maker.folders it may install only under opt.
        fs::copy_file(mMaker.publicKey, mKeys / "maker.pub");
        mPackage = MakePackage("Product.pkg", "version 2");
    }

    // Writes a product package with a version file and a padding file of padding bytes, signs it,
    // and makes the package and its signature readable by other users.
    fs::path MakePackage(const std::string& name, const std::string& version, std::size_t padding = 0) const
    {
        const fs::path package = mPackages / name;
        TestPackage::Write(
            package, TestPackage::Product({kProduct}, {{kProduct + "/version", version},
                                                       {kProduct + "/padding", std::string(padding, 'p')}}));
        SignRelease(package);
        fs::permissions(package, fs::perms(0644));
        fs::permissions(package.string() + ".minisig", fs::perms(0644));
        return package;
    }

    // Signed as a release of the product is: the trusted comment names it and its size.
    void SignRelease(const fs::path& file) const
    {
        // The size in the trusted comment is the file's size at signing time. A signature copied
        // beside another file therefore names a size that does not match that file.
        mMaker.Sign(file, {"-t", "sku=Product version=2.0 size=" + std::to_string(fs::file_size(file))});
    }

    // A sparse file of size bytes, signed by the maker when signed_ is true.
    fs::path MakeSparse(const std::string& name, std::uint64_t size, bool signed_) const
    {
        const fs::path file = mPackages / name;
        WriteFile(file, "");
        // Resizing an empty file leaves a hole, so even gigabyte sizes take no disk space; only
        // reading the file yields that many zero bytes.
        fs::resize_file(file, size);
        fs::permissions(file, fs::perms(0644));
        if (signed_)
        {
            SignRelease(file);
            fs::permissions(file.string() + ".minisig", fs::perms(0644));
        }
        return file;
    }

    TempDir mDir;
    fs::path mRoot = mDir / "root";
    fs::path mKeys = mDir / "keys";
    fs::path mSockets = mDir / "sockets";
    fs::path mPackages = mDir / "packages";
    MinisignKey mMaker;
    fs::path mPackage;
};

bool ClosedByPeer(int fd)
{
    char byte = 0;
    // Reads at most one byte without blocking. A result of 0 means the helper closed the
    // connection, and an error other than EAGAIN, such as a reset, also counts as closed. EAGAIN
    // means the connection is open with nothing to read. Any byte that did arrive is consumed.
    const ssize_t count = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// True once every uid of the process is uid: from then on its user may signal it (before, it is
// root's, and so is what it holds).
bool RunsAs(pid_t pid, uid_t uid)
{
    try
    {
        // The Uid line lists the real, effective, saved and filesystem uids, and all four must
        // equal uid. An unreadable status file, as for a process that has ended, gives false.
        std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0)
            {
                std::istringstream fields(line.substr(4));
                std::size_t matching = 0;
                for (uid_t value = 0; fields >> value;)
                    matching += value == uid ? 1 : 0;
                return matching == 4;
            }
    }
    catch (const std::exception&)
    {
    }
    return false;
}

// True when the process has file open (the reader that copies it).
bool Holds(pid_t pid, const fs::path& file)
{
    boost::system::error_code error;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // Each entry of the fd folder is a link to what that descriptor refers to. An error, such as
    // the process ending mid-scan, ends the loop with false.
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error))
        if (fs::read_symlink(it->path(), error) == file)
            return true;
    return false;
}

char ProcessState(pid_t pid)
{
    try
    {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The process name in parentheses may itself hold spaces or ')', so the state letter is
        // taken two characters after the last ')'. The result is '?' when the file cannot be read
        // or is too short.
        const std::size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    }
    catch (const std::exception&)
    {
        return '?';
    }
}

} // namespace

TEST_F(HelperHostileUserTest, StoppedReaderNeitherHoldsTheHelperNorOutlivesIt)
{
    UPDATER_SKIP_UNLESS_ROOT("asking as another user and stopping its processes");
    // Big enough that its reader is still at work when the test stops it.
    const fs::path big = MakeSparse("Big.pkg", std::uint64_t{512} << 20, true);
    HelperProcess helper(mRoot, mKeys, mSockets);
    auto held = std::async(
        std::launch::async, [&]
        { return HelperProcess::AskAs(kNobody, kNobody, {}, helper.SocketPath(), kCommand + big.string()); });

    // The user stops the reader that copies its package, as it may once the reader runs as that
    // user.
    std::vector<pid_t> stopped;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // For up to ten seconds, each child that runs wholly as nobody and has the package open is
    // sent SIGSTOP. It is kept only once its state reads 'T' (stopped).
    while (stopped.empty() && std::chrono::steady_clock::now() < deadline)
    {
        for (const pid_t child : helper.Children())
            if (RunsAs(child, kNobody) && Holds(child, big) && ::kill(child, SIGSTOP) == 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (ProcessState(child) == 'T')
                    stopped.push_back(child);
            }
    }
    ASSERT_FALSE(stopped.empty()) << "no reader was caught at work";
    // The reader, which its user controls, holds nothing of root's (neither the copy nor the
    // helper's log): pipes, /dev/null and the user's files.
    for (const pid_t child : stopped)
    {
        boost::system::error_code error;
        const fs::path fds = "/proc/" + std::to_string(child) + "/fd";
        for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error))
        {
            const std::string target = fs::read_symlink(it->path(), error).string();
            // Only pipes, /dev/null and files under the package folder are allowed. Anything else,
            // such as a copy under the install root, fails the test.
            EXPECT_TRUE(target.rfind("pipe:", 0) == 0 || target == "/dev/null" ||
                        target.rfind(mPackages.string() + "/", 0) == 0)
                << "reader holds " << target;
        }
    }

    // Another user is served meanwhile.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");

    const auto start = std::chrono::steady_clock::now();
    // Stop must return 0 within two seconds even though the stopped reader can never finish on its
    // own.
    EXPECT_EQ(helper.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Each stopped reader must be gone or at least no longer stopped. 'X' marks a process that
    // kill with signal 0 can no longer reach.
    for (const pid_t child : stopped)
        EXPECT_NE(::kill(child, 0) == 0 ? ProcessState(child) : 'X', 'T')
            << "reader " << child << " left behind";
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The held request must end, and not with ok.
    EXPECT_NE(held.get(), std::optional<std::string>("ok"));
    // The earlier ok install made opt, so opt is the only entry allowed. A leftover staging folder
    // would fail here.
    for (fs::directory_iterator it(mRoot), end; it != end; ++it)
        EXPECT_EQ(it->path().filename(), "opt") << "left in the root: " << it->path();
}

TEST_F(HelperHostileUserTest, SlowConnectionsOfOneUserLeaveRoomForOthers)
{
    UPDATER_SKIP_UNLESS_ROOT("connecting as another user");
    HelperProcess helper(mRoot, mKeys, mSockets);
    // 64 connections from one uid, all open at once.
    std::vector<int> slow = HelperProcess::ConnectAs(kNobody, kNobody, {}, helper.SocketPath(), 64);
    ASSERT_EQ(slow.size(), 64u);
    // A well-formed frame of 256 bytes, sent a byte at a time.
    const std::string frame = std::string("\0\0\x01\0", 4) + std::string(256, 'x');
    // For each connection, the index of the next frame byte to send; each has already sent one.
    std::vector<std::size_t> sent(slow.size(), 1);
    for (const int fd : slow)
        ::send(fd, frame.data(), 1, MSG_NOSIGNAL); // the first byte, and no more (if not refused)

    // Another user still gets in at once, and is served.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
    // Gives the helper time to close the connections beyond the user's share.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t refused = 0;
    for (const int fd : slow)
        refused += ClosedByPeer(fd) ? 1 : 0;
    // At least 56 of the 64 connections must be closed, so the user keeps at most eight.
    EXPECT_GE(refused, 64u - 8u) << "one user holds more than its share of connections";

    // A byte now and then does not keep a frame open past its deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t open = slow.size();
    while (open > 0 && std::chrono::steady_clock::now() < deadline)
    {
        open = 0;
        // Short-circuit evaluation means a closed connection is neither written to nor advanced.
        // At one byte per 500 ms, ten seconds reach at most about 20 of the frame's 260 bytes, so
        // only a frame deadline can close these connections.
        for (std::size_t i = 0; i < slow.size(); ++i)
            if (!ClosedByPeer(slow[i]) &&
                ::send(slow[i], frame.data() + sent[i]++, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                ++open;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(open, 0u);
    EXPECT_NE(helper.Log().find("not whole within"), std::string::npos) << helper.Log();
    for (const int fd : slow)
        ::close(fd);
}

TEST_F(HelperHostileUserTest, UnsignedOrOversizedPackagesCopyNothing)
{
    UPDATER_SKIP_UNLESS_ROOT("mounting a small filesystem");
    // A 64 MiB filesystem on the install root. Its free space is measured after the helper starts,
    // so the helper's own files do not count.
    ScopedTmpfs small(mRoot, 64);
    HelperProcess helper(mRoot, mKeys, mSockets);
    const std::uint64_t freeBefore = small.Free();

    // A 4 GiB unsigned file, to be refused by the signature check before anything is copied.
    const fs::path unsigned_ = MakeSparse("huge.pkg", std::uint64_t{4} << 30, false);
    // 256 MiB, signed: four times the size of the filesystem, so it is refused for space.
    const fs::path oversized = MakeSparse("large-signed.pkg", std::uint64_t{256} << 20, true);
    const std::optional<std::string> first =
        HelperProcess::AskAs(kNobody, kNobody, {}, helper.SocketPath(), kCommand + unsigned_.string());
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("not signed"), std::string::npos) << *first;
    const std::optional<std::string> second =
        HelperProcess::AskAs(kNobody, kNobody, {}, helper.SocketPath(), kCommand + oversized.string());
    ASSERT_TRUE(second);
    EXPECT_NE(second->find("not enough space"), std::string::npos) << *second;
    // Another package's signature, replayed beside a huge file: refused, whatever the reason given.
    const fs::path replayed = MakeSparse("replayed.pkg", std::uint64_t{4} << 30, false);
    // The valid package's signature placed beside a file it does not sign. Only that the reply is
    // not ok is checked, not the reason given.
    fs::copy_file(mPackage.string() + ".minisig", replayed.string() + ".minisig");
    fs::permissions(replayed.string() + ".minisig", fs::perms(0644));
    const std::optional<std::string> third =
        HelperProcess::AskAs(kNobody, kNobody, {}, helper.SocketPath(), kCommand + replayed.string());
    ASSERT_TRUE(third);
    EXPECT_NE(*third, "ok");

    // Unchanged free space and an empty root show that none of the three refusals wrote to the
    // mount. The last request shows the helper still installs.
    EXPECT_EQ(small.Free(), freeBefore);
    EXPECT_TRUE(fs::is_empty(mRoot));
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
}

TEST_F(HelperHostileUserTest, ThirtyUsersAtOnceOnASmallFilesystemAllSucceed)
{
    UPDATER_SKIP_UNLESS_ROOT("mounting a small filesystem and asking as other users");
    ScopedTmpfs small(mRoot, 128);
    // 5 MiB of padding: thirty copies of it come to about 150 MiB, above the mount's 128 MiB.
    const fs::path package = MakePackage("Padded.pkg", "version 3", std::size_t{5} * 1024 * 1024);
    HelperProcess helper(mRoot, mKeys, mSockets);

    std::vector<std::future<std::optional<std::string>>> replies;
    // Thirty clients, uids 70001 to 70030, ask at once. uid is captured by value so that each
    // thread keeps its own.
    for (uid_t uid = 70001; uid <= 70030; ++uid)
        replies.push_back(std::async(std::launch::async,
                                     [&, uid] {
                                         return HelperProcess::AskAs(uid, uid, {}, helper.SocketPath(),
                                                                     kCommand + package.string());
                                     }));
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i].get(), std::optional<std::string>("ok")) << "client " << i;
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 3");
}

TEST_F(HelperHostileUserTest, PathsCannotForgeLogLinesOrVerdicts)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    // A file name holding a quote, a fake verdict and a backslash. No such file exists, so the
    // request fails when opening the package.
    const std::string forged = (mPackages / "a\": ok (0.001 s) \\").string();
    const std::optional<std::string> reply =
        HelperProcess::Ask(helper.SocketPath(), kCommand + "'" + forged + "'");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("cannot open the package"), std::string::npos) << *reply;
    // The reply shows the name with its quote and its backslash each escaped by a backslash.
    EXPECT_NE(reply->find("a\\\": ok (0.001 s) \\\\"), std::string::npos) << *reply;

    ASSERT_TRUE(helper.WaitForLog("cannot open", std::chrono::seconds(10)));
    const std::string log = helper.Log();
    // The raw quote never reaches the log, so no line there can be read as an ok verdict. The
    // expected line has the escaped name within quotes.
    EXPECT_EQ(log.find("a\": ok"), std::string::npos) << log;
    EXPECT_NE(log.find("package \"" + mPackages.string() + "/a\\\": ok (0.001 s) \\\\\": cannot open"),
              std::string::npos)
        << log;
}

TEST_F(HelperHostileUserTest, MessagesWithoutReplyAreBoundedPerConnection)
{
    HelperProcess helper(mRoot, mKeys, mSockets);
    MessageFrame message(MessageFrame::Kind::Message);
    message.AddData("message", kCommand + mPackage.string());
    // One encoded frame of a kind that asks for no reply, repeated 20000 times into a single
    // write.
    const std::string one = *message.Encode();
    std::string flood;
    flood.reserve(one.size() * 20000);
    for (int i = 0; i < 20000; ++i)
        flood += one;
    // The helper closes the connection part way; what it does not read is lost, as it should be.
    EXPECT_EQ(HelperProcess::Exchange(helper.SocketPath(), flood, true), "");
    // A new connection is still served after the flood.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");

    const std::string log = helper.Log();
    std::size_t lines = 0;
    for (char c : log)
        lines += c == '\n' ? 1 : 0;
    // Fewer than ten log lines, so the flood is not logged message by message.
    EXPECT_LT(lines, 10u) << log;
    EXPECT_NE(log.find("messages without reply"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(mRoot / kProduct / "version")); // the request after the flood
}

TEST_F(HelperHostileUserTest, RootRefusesSocketFoldersOthersCouldChange)
{
    UPDATER_SKIP_UNLESS_ROOT("folders of other users");
    // Folders the root helper must refuse for its socket: one owned by nobody, one of root's open
    // to all, a sticky one open to all, one of root's inside nobody's, and a link inside nobody's
    // folder.
    const fs::path userOwned = mDir / "user-owned";
    fs::create_directory(userOwned);
    ASSERT_EQ(::chown(userOwned.c_str(), kNobody, kNobody), 0);
    const fs::path inside = userOwned / "sockets";
    fs::create_directory(inside);
    const fs::path open = mDir / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    const fs::path sticky = mDir / "sticky";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    // A link the user placed, and may point elsewhere once the helper has checked its target.
    const fs::path linked = userOwned / "link";
    fs::create_directory_symlink(mSockets, linked);

    const std::pair<const char*, fs::path> refused[] = {
        {"a folder of another user's", userOwned},    {"a folder of root's others can write", open},
        {"a sticky folder others can write", sticky}, {"root's folder inside another user's", inside},
        {"a link in another user's folder", linked},
    };
    // Each folder must make the helper fail to start with a refusal naming the socket folder, and
    // must leave no socket behind.
    for (const auto& [name, folder] : refused)
    {
        try
        {
            HelperProcess helper(mRoot, mKeys, folder);
            ADD_FAILURE() << name << ": the helper started";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_NE(std::string(error.what()).find("refusing the socket folder"), std::string::npos)
                << name << ": " << error.what();
        }
        EXPECT_FALSE(fs::exists(folder / "com.Kovalen.UpdaterHelper.socket")) << name;
    }

    HelperProcess helper(mRoot, mKeys, mSockets);
    struct stat status
    {
    };
    ASSERT_EQ(::lstat(helper.SocketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The accepted socket is readable and writable by every user.
    EXPECT_EQ(status.st_mode & 07777, 0666u);
}

TEST_F(HelperHostileUserTest, ConnectionWhoseThreadCannotStartIsRefusedAndServingGoesOn)
{
    UPDATER_SKIP_UNLESS_ROOT("running the helper as another user with a process limit");
    // A uid nothing else runs as, so that its process count is the helper's alone.
    const uid_t alone = 64123;
    // The root and socket folders are given to the helper's uid so that it can work there without
    // being root.
    for (const fs::path& folder : {mRoot, mSockets})
        ASSERT_EQ(::chown(folder.c_str(), alone, alone), 0);
    HelperProcess::Options options;
    options.uid = alone;
    HelperProcess helper(mRoot, mKeys, mSockets, options);

    // Set by a process of the same user, which needs no privilege (root may lack
    // CAP_SYS_RESOURCE in a container).
    const auto limitTasks = [&](rlim_t soft)
    {
        // The forked child sets all its ids to the helper's uid, reads the helper's current limits
        // and changes only the soft process limit, keeping the hard one. It exits 0 only when
        // every step succeeds.
        const pid_t setter = ::fork();
        if (setter == 0)
        {
            rlimit limit{};
            ::_exit(
                ::setresgid(alone, alone, alone) == 0 && ::setresuid(alone, alone, alone) == 0 &&
                        ::prlimit(helper.Pid(), RLIMIT_NPROC, nullptr, &limit) == 0 &&
                        (limit.rlim_cur = soft, ::prlimit(helper.Pid(), RLIMIT_NPROC, &limit, nullptr) == 0)
                    ? 0
                    : 1);
        }
        int status = 0;
        return ::waitpid(setter, &status, 0) == setter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    // As many tasks as the helper has now: a connection thread is one too many.
    std::size_t tasks = 0;
    // Counts the helper's threads. Since nothing else runs as this uid, a limit equal to this
    // count leaves no room for another thread.
    for (fs::directory_iterator it("/proc/" + std::to_string(helper.Pid()) + "/task"), end; it != end; ++it)
        ++tasks;
    ASSERT_TRUE(limitTasks(tasks));

    // With no thread to serve it, the connection is closed without a reply.
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), "nonsense"), std::nullopt);
    EXPECT_TRUE(helper.WaitForLog("cannot start a thread", std::chrono::seconds(10))) << helper.Log();

    // With 64 more tasks allowed, a new connection is served, which shows that serving went on
    // after the refusal.
    ASSERT_TRUE(limitTasks(tasks + 64));
    const std::optional<std::string> reply = HelperProcess::Ask(helper.SocketPath(), "nonsense");
    ASSERT_TRUE(reply) << helper.Log();
    EXPECT_NE(reply->find("unsupported request"), std::string::npos) << *reply;
}

TEST_F(HelperHostileUserTest, GroupsAreTheConnectionsNotTheUserDatabases)
{
    UPDATER_SKIP_UNLESS_ROOT("asking as another user with chosen groups");
    const gid_t group = 64200; // nobody belongs to it by the user database
    for (const std::string& file : {mPackage.string(), mPackage.string() + ".minisig"})
    {
        // Owned by root and this group with mode 0640, so only members of the group may read them.
        ASSERT_EQ(::chown(file.c_str(), 0, group), 0);
        fs::permissions(file, fs::perms(0640));
    }
    HelperProcess helper(mRoot, mKeys, mSockets);

    // Without the group, the read made for nobody is denied and nothing is installed.
    const std::optional<std::string> without =
        HelperProcess::AskAs(kNobody, kNobody, {}, helper.SocketPath(), kCommand + mPackage.string());
    ASSERT_TRUE(without);
    EXPECT_NE(without->find("Permission denied"), std::string::npos) << *without;
    EXPECT_TRUE(fs::is_empty(mRoot));

    // The same user succeeds once the group is passed on its connection, though no user database
    // lists it as a member.
    EXPECT_EQ(
        HelperProcess::AskAs(kNobody, kNobody, {group}, helper.SocketPath(), kCommand + mPackage.string()),
        std::optional<std::string>("ok"));
}

TEST_F(HelperHostileUserTest, CompressedBombIsRefusedBeforeItTakesTheReserve)
{
    UPDATER_SKIP_UNLESS_ROOT("mounting a small filesystem");
    ScopedTmpfs small(mRoot, 64);
    // A few KiB of signed package that unpack to 128 MiB, twice the filesystem.
    const fs::path bomb = mPackages / "Bomb.pkg";
    TestPackage::Write(
        bomb,
        TestPackage::Product({kProduct}, {{kProduct + "/version", "bomb"},
                                          {kProduct + "/zeros", std::string(128 << 20, '\0')}}),
        "zstd");
    SignRelease(bomb);
    fs::permissions(bomb, fs::perms(0644));
    fs::permissions(bomb.string() + ".minisig", fs::perms(0644));
    HelperProcess helper(mRoot, mKeys, mSockets);
    // Measured after the helper starts, so that only the request's own use counts.
    const std::uint64_t freeBefore = small.Free();

    const std::optional<std::string> reply =
        HelperProcess::AskAs(kNobody, kNobody, {}, helper.SocketPath(), kCommand + bomb.string());
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("not enough space on the install root to unpack the package"), std::string::npos)
        << *reply;
    // The bomb is refused before unpacking takes any space: free space is unchanged, the root is
    // empty, and a normal package still installs.
    EXPECT_EQ(small.Free(), freeBefore);
    EXPECT_TRUE(fs::is_empty(mRoot));
    EXPECT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
}

TEST_F(HelperHostileUserTest, StopWhileUnpackingEndsSoonAndLeavesTheOldVersion)
{
    // Many files and a large one: far more than two seconds of unpacking on any machine.
    std::vector<std::pair<std::string, std::string>> files{
        {kProduct + "/version", "version 3"}, {kProduct + "/large", std::string(256 << 20, 'l')}};
    for (int i = 0; i < 40000; ++i)
        files.emplace_back(kProduct + "/many/" + std::to_string(i), std::to_string(i));
    const fs::path large = mPackages / "Large.pkg";
    // Compressed with zstd and signed with its own size in the trusted comment, as SignRelease
    // does.
    TestPackage::Write(large, TestPackage::Product({kProduct}, files), "zstd");
    mMaker.Sign(large, {"-t", "sku=Product version=3.0 size=" + std::to_string(fs::file_size(large))});

    HelperProcess helper(mRoot, mKeys, mSockets);
    // Version 2 goes in first, so the interrupted install must leave it in place.
    ASSERT_EQ(HelperProcess::Ask(helper.SocketPath(), kCommand + mPackage.string()), "ok");
    auto reply = std::async(std::launch::async, [&]
                            { return HelperProcess::Ask(helper.SocketPath(), kCommand + large.string()); });
    // Stopped once the unpack is well under way.
    fs::path staging;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (staging.empty() && std::chrono::steady_clock::now() < deadline)
    {
        // A staging folder is recognized by its name prefix in the root, and counts as under way
        // once its many/100 file exists.
        for (fs::directory_iterator it(mRoot), end; it != end; ++it)
            if (it->path().filename().string().rfind(".updater-helper-", 0) == 0 &&
                fs::exists(it->path() / "0/many/100"))
                staging = it->path();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(staging.empty()) << "the unpack was never seen at work";
    // Taken before the stop, so that the test can check afterwards that none of these children
    // survived.
    const std::vector<pid_t> children = helper.Children();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(helper.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(reply.get(), std::optional<std::string>("ok"));
    // The stop must remove the staging folder and keep version 2, with nothing of the new
    // package's many folder.
    EXPECT_FALSE(fs::exists(staging));
    for (fs::directory_iterator it(mRoot), end; it != end; ++it)
        EXPECT_EQ(it->path().filename(), "opt") << "left in the root: " << it->path();
    EXPECT_EQ(ReadFile(mRoot / kProduct / "version"), "version 2");
    EXPECT_FALSE(fs::exists(mRoot / kProduct / "many"));
    // kill with signal 0 must fail for each child: none outlives the helper.
    for (const pid_t child : children)
        EXPECT_NE(::kill(child, 0), 0) << "child " << child << " left behind";
}
