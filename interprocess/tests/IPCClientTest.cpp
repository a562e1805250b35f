/*
 * Drives IPCClient end to end against a HelperTestServer whose socket lives in a fresh temporary
 * folder named by UPDATER_IPC_DIR. The tests check the exact request bytes, how reply frames
 * become reply text, that malformed frames fail the connection and the next call reconnects, time
 * limits on both the reply and the write, refusal of overlapping operations, teardown with
 * requests still outstanding, the peer credential rules, and Abort. Tests needing a server of
 * another user run only as root and drop privileges in a child process.
 */
#include "IPCClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "HelperTestServer.h"
#include "Privileges.h"
#include "ScopedEnvironmentVariable.h"
#include "TempDir.h"

using namespace Kovalen::IPC;

namespace Kovalen::IPC
{
// Lets gtest print an IPCErrorCode by its value when an expectation fails.
void PrintTo(const IPCErrorCode& code, std::ostream* out)
{
    *out << "IPCErrorCode " << code.GetValue();
}
} // namespace Kovalen::IPC
using Kovalen::Test::HelperTestServer;
using std::chrono::milliseconds;

namespace
{

// Upper bound for waiting until the server has recorded frames; it is not a client time limit.
constexpr milliseconds kWait{5000};

// Builds the big-endian u32 the wire uses, so U32(6) gives the bytes 00 00 00 06.
std::string U32(std::uint32_t value)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

// A frame: the length prefix, then body.
std::string Frame(const std::string& body)
{
    return U32(static_cast<std::uint32_t>(body.size())) + body;
}

// Each test gets its own temporary folder, with UPDATER_IPC_DIR pointing at it while the fixture
// lives, so sockets from different tests never meet.
class IPCClientTest : public ::testing::Test
{
protected:
    Kovalen::Test::TempDir mDir;
    Kovalen::Test::ScopedEnvironmentVariable mIpcDir{"UPDATER_IPC_DIR", mDir.Path().string()};
};

} // namespace

TEST_F(IPCClientTest, RequestCarriesSourceAndMessageInTheWireFormat)
{
    UPDATER_SKIP_UNLESS_ROOT("a privileged connection accepts only a server running as root");
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::Reply);
    IPCClient client("updater", "UpdaterHelper", 0, true);

    // Pre-filled so the check shows that the reply really overwrote it.
    std::string reply = "unchanged";
    EXPECT_EQ(client.SyncSendWithReply("run x", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");

    ASSERT_TRUE(server.WaitForFrames(1, kWait));
    const HelperTestServer::ReceivedFrame frame = server.Frames().at(0);
    // Kind 1 (Request), a String entry source = "updater", then a Data entry message = "run x": 1
    // + 22 + 21 = 44 body bytes, so the prefix is 00 00 00 2C.
    const std::string body = std::string("\x01", 1) + "\x01" + U32(6) + "source" + U32(7) + "updater" +
                             "\x02" + U32(7) + "message" + U32(5) + "run x";
    EXPECT_EQ(frame.bytes, Frame(body));
    EXPECT_EQ(frame.source, "updater");
    EXPECT_EQ(frame.message, "run x");
}

TEST_F(IPCClientTest, ReplyTextsAreKeptWhole)
{
    struct Case
    {
        std::string replyBytes; // raw frame sent by the server
        std::string expected;
    };
    // Built with an explicit length so the embedded zero bytes survive; a plain literal would stop
    // at the first one.
    const std::string zeroInside("o\0k\0!", 5);
    const Case cases[] = {
        {HelperTestServer::ReplyFrameBytes("ok"), "ok"},
        {HelperTestServer::ReplyFrameBytes(zeroInside), zeroInside},
        {HelperTestServer::ReplyFrameBytes("ok\n"), "ok\n"},
        {HelperTestServer::ReplyFrameBytes(""), ""},
        // No "message" entry at all: a success with an empty text.
        {Frame("\x02"), ""},
        // Messages and requests from the server are no replies: ignored, the reply still counts.
        {Frame(std::string("\x00", 1) + "\x02" + U32(7) + "message" + U32(4) + "note") +
             Frame(std::string("\x01") + "\x02" + U32(7) + "message" + U32(3) + "ask") +
             HelperTestServer::ReplyFrameBytes("ok"),
         "ok"},
        // Other keys and a string "message" are ignored; the data entry counts.
        {Frame(std::string("\x02") + "\x01" + U32(4) + "code" + U32(0) + "\x01" + U32(7) + "message" +
               U32(0) + "\x02" + U32(7) + "message" + U32(5) + "done!"),
         "done!"},
    };
    // Each case gets a fresh server and client, so one case's connection cannot affect the next.
    for (const Case& c : cases)
    {
        HelperTestServer server(mDir.Path(), HelperTestServer::Mode::RawReply);
        server.SetRawReply(c.replyBytes);
        IPCClient client("updater", "UpdaterHelper", 0, false);
        std::string reply = "unchanged";
        EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode::ok) << c.expected;
        EXPECT_EQ(reply, c.expected);
    }
}

TEST_F(IPCClientTest, FramesThatBreakTheFormatFailTheConnection)
{
    // Sizes: 16 MiB + 1 is one past kMaxFrameLength. U32(50) announces 50 bytes but only 2 arrive
    // before the close. 1+1+4+3 is a body of 9 bytes whose key claims 100. 1+1+4+1+4 leaves a
    // value length of 9 with no bytes after it.
    const std::string cases[] = {
        U32(0),                                                      // no kind
        U32(16u * 1024u * 1024u + 1) + "\x02",                       // longer than allowed
        U32(50) + "\x02\x02",                                        // cut short, then closed
        U32(1) + "\x07",                                             // unknown kind
        U32(2) + "\x02\x09",                                         // unknown entry type
        U32(1 + 1 + 4 + 3) + "\x02\x02" + U32(100) + "abc",          // key longer than the frame
        U32(1 + 1 + 4 + 1 + 4) + "\x02\x02" + U32(1) + "k" + U32(9), // value missing
    };
    for (const std::string& raw : cases)
    {
        HelperTestServer server(mDir.Path(), HelperTestServer::Mode::RawReply);
        server.SetRawReply(raw);
        IPCClient client("updater", "UpdaterHelper", 0, false);
        std::string reply = "unchanged";
        // Every case reports ConnectionFailed and clears the reply to empty instead of leaving
        // "unchanged".
        EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode(ConnectionFailed)) << raw.size();
        EXPECT_EQ(reply, "");

        // The client is usable again: the next request reconnects.
        server.SetMode(HelperTestServer::Mode::Reply);
        // Succeeds only if the client made a new connection after the broken one.
        EXPECT_EQ(client.SyncSendWithReply("again", reply), IPCErrorCode::ok);
        EXPECT_EQ(reply, "ok");
    }
}

TEST_F(IPCClientTest, ReplyNobodyAskedForEndsTheConnectionAfterTheAnsweredOne)
{
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::RawReply);
    // Two replies for one request: the second arrives with no request waiting for it, and only the
    // first may be handed back.
    server.SetRawReply(HelperTestServer::ReplyFrameBytes("first") +
                       HelperTestServer::ReplyFrameBytes("second"));
    IPCClient client("updater", "UpdaterHelper", 0, false);
    std::string reply;
    EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "first");
}

TEST_F(IPCClientTest, ReceiveWithoutRequestAndSecondRequestAreRefused)
{
    // The 100 ms delay keeps the first request outstanding while the overlapping calls are tried.
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::ReplySlowly);
    server.SetReplyDelay(milliseconds(100));
    IPCClient client("updater", "UpdaterHelper", 0, false);

    std::string reply = "unchanged";
    // Receiving before any request fails at once and leaves the reply untouched.
    const IPCErrorCode none = client.ReceiveReply(reply);
    EXPECT_EQ(none, IPCErrorCode(NoMessageSent));
    EXPECT_EQ(none.GetErrorMessage(), "Tried to receive a reply but not message was sent.");
    EXPECT_EQ(reply, "unchanged");

    EXPECT_EQ(client.AsyncSendWithReply("first"), IPCErrorCode::ok);
    EXPECT_EQ(client.AsyncSendWithReply("second"), IPCErrorCode(OperationInProgress));
    EXPECT_EQ(client.Send("third"), IPCErrorCode(OperationInProgress));
    // A reply already received is not handed out twice; the next ReceiveReply reports
    // NoMessageSent.
    EXPECT_EQ(client.ReceiveReply(reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(client.ReceiveReply(reply), IPCErrorCode(NoMessageSent));

    const auto frames = server.Frames();
    // The refused calls sent nothing: only "first" reached the server.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].message, "first");
}

TEST_F(IPCClientTest, LateReplyCancelsTheConnectionAndTheNextCallReconnects)
{
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::NoReply);
    // A time limit of 50 ms with a server that never answers.
    IPCClient client("updater", "UpdaterHelper", 50, false);

    std::string reply = "unchanged";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SyncSendWithReply("first", reply), IPCErrorCode(ConnectionFailed));
    // The failure comes no sooner than the time limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
    EXPECT_EQ(reply, "unchanged");

    server.SetMode(HelperTestServer::Mode::Reply);
    EXPECT_EQ(client.SyncSendWithReply("second", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
    // Two connections: the timed-out one was dropped and the second call made a new one.
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(IPCClientTest, ReplyWithinTheTimeLimitIsDelivered)
{
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::ReplySlowly);
    server.SetReplyDelay(milliseconds(20));
    // A 20 ms delay is well within the 5000 ms limit, so the reply arrives in time.
    IPCClient client("updater", "UpdaterHelper", 5000, false);
    std::string reply;
    EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
}

TEST_F(IPCClientTest, MissingOrClosingServerIsAFailedConnectionUntilItAnswers)
{
    IPCClient client("updater", "UpdaterHelper", 0, false);
    std::string reply;
    // No socket exists yet, so the connect fails for both operations.
    EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode(ConnectionFailed));
    EXPECT_EQ(client.Send("hello"), IPCErrorCode(ConnectionFailed));

    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::CloseConnection);
    // A server that accepts and then closes still counts as a failed connection.
    EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode(ConnectionFailed));

    server.SetMode(HelperTestServer::Mode::Reply);
    EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode::ok);
    EXPECT_EQ(reply, "ok");
}

TEST_F(IPCClientTest, SendWithoutReplyAndClientNameChange)
{
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::Reply);
    IPCClient client("updater", "UpdaterHelper", 0, false);
    EXPECT_EQ(client.Send("note"), IPCErrorCode::ok);
    client.SetClientName("other");
    std::string reply;
    EXPECT_EQ(client.SyncSendWithReply("question", reply), IPCErrorCode::ok);

    ASSERT_TRUE(server.WaitForFrames(2, kWait));
    const auto frames = server.Frames();
    // Kinds 0 and 1 are Message and Request on the wire.
    EXPECT_EQ(frames[0].kind, 0);
    EXPECT_EQ(frames[0].source, "updater");
    EXPECT_EQ(frames[0].message, "note");
    EXPECT_EQ(frames[1].kind, 1);
    // The new client name is used from the next frame on, over the same connection.
    EXPECT_EQ(frames[1].source, "other");
    EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST_F(IPCClientTest, MessageTooLargeForAFrameIsAnErrorAndKeepsTheConnection)
{
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::Reply);
    IPCClient client("updater", "UpdaterHelper", 0, false);
    // The data alone is 16 MiB; with the kind byte, the key and the entry headers the body exceeds
    // kMaxFrameLength, so Encode refuses it.
    const std::string huge(16u * 1024u * 1024u, 'x');
    std::string reply;
    EXPECT_EQ(client.SyncSendWithReply(huge, reply), IPCErrorCode(UnknownError));
    EXPECT_EQ(client.Send(huge), IPCErrorCode(UnknownError));
    EXPECT_EQ(client.SyncSendWithReply("small", reply), IPCErrorCode::ok);
    // Only "small" reached the server: oversize messages send nothing and do not end the
    // connection.
    EXPECT_EQ(server.Frames().size(), 1u);
}

TEST_F(IPCClientTest, DestroyingWithOutstandingRequestReturns)
{
    HelperTestServer server(mDir.Path(), HelperTestServer::Mode::NoReply);
    // Each round leaves a request unanswered and then destroys the client; the destructor must
    // still return.
    for (int i = 0; i < 3; ++i)
    {
        auto client = std::make_unique<IPCClient>("updater", "UpdaterHelper", 0, false);
        EXPECT_EQ(client->AsyncSendWithReply("pending"), IPCErrorCode::ok);
        // The server's frame count grows across rounds, so round i waits for i + 1 frames.
        ASSERT_TRUE(server.WaitForFrames(static_cast<std::size_t>(i + 1), kWait));
        client.reset();
    }
    // A connection that the server keeps open after the client is gone touches nothing freed.
    auto client = std::make_unique<IPCClient>("updater", "UpdaterHelper", 0, false);
    EXPECT_EQ(client->Send("bye"), IPCErrorCode::ok);
    client.reset();
}

TEST_F(IPCClientTest, ServerOfAnotherUserFailsThePeerCheck)
{
    UPDATER_SKIP_UNLESS_ROOT("the server runs as another user");

    // The temp folder must be reachable for the other user.
    ASSERT_EQ(::chmod(mDir.Path().c_str(), 0777), 0);
    const std::string path = (mDir.Path() / "com.Kovalen.OtherHelper.socket").string();
    const std::string reply = HelperTestServer::ReplyFrameBytes("ok");
    // The child writes one byte after listen succeeds, so the parent never connects before the
    // socket exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Only system calls here: the child of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        // Answers every connection's first bytes with "ok", so a client that skipped the check
        // would succeed.
        for (;;)
        {
            const int connection = ::accept(fd, nullptr, nullptr);
            char buffer[256];
            // Replies whatever the client sends, without parsing it.
            if (connection >= 0 && ::read(connection, buffer, sizeof(buffer)) > 0)
                (void)!::write(connection, reply.data(), reply.size());
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child exits first, the read returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    // Both modes must refuse. The unprivileged check wants the client's own uid, root here, and
    // the privileged check wants root, which the child no longer is.
    for (const bool privileged : {false, true})
    {
        IPCClient client("updater", "OtherHelper", 2000, privileged);
        std::string reply;
        EXPECT_EQ(client.SyncSendWithReply("hello", reply), IPCErrorCode(ConnectionFailed)) << privileged;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

// A server that never takes the connection off its listen queue never reads either: the time
// limit also bounds the write of a message the socket cannot take at once.
TEST_F(IPCClientTest, TimeLimitCoversSendingToAServerThatDoesNotRead)
{
    auto server = std::make_unique<HelperTestServer>(mDir.Path(), HelperTestServer::Mode::ListenOnly);
    // 1,000,000 bytes is more than the socket takes at once, so the write must wait for a reader
    // that never comes.
    const std::string large(1000000, 'x');
    struct Case
    {
        const char* operation;
        bool withReply;
    };
    for (const Case& c : {Case{"SyncSendWithReply", true}, Case{"Send", false}})
    {
        IPCClient client("updater", "UpdaterHelper", 50, false);
        const auto start = std::chrono::steady_clock::now();
        // Runs on another thread so a blocked call shows up as a timeout instead of hanging the
        // test.
        std::future<IPCErrorCode> result =
            std::async(std::launch::async,
                       [&]
                       {
                           std::string reply;
                           return c.withReply ? client.SyncSendWithReply(large, reply) : client.Send(large);
                       });
        const bool returned = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        EXPECT_TRUE(returned) << c.operation << " still blocked after 3 s";
        if (!returned)
            server.reset(); // closing the listener frees the blocked write
        EXPECT_EQ(result.get(), IPCErrorCode(ConnectionFailed)) << c.operation;
        if (returned)
        {
            // Well under 1.5 s: the 50 ms limit, not the 3 s wait, ended the write.
            EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500)) << c.operation;
        }
    }
}

TEST_F(IPCClientTest, AbortEndsTheOutstandingRequestAndEverySendAfterIt)
{
    auto server = std::make_unique<HelperTestServer>(mDir.Path(), HelperTestServer::Mode::NoReply);
    IPCClient client("updater", "UpdaterHelper", 0, false);
    ASSERT_EQ(client.AsyncSendWithReply("install"), IPCErrorCode::ok);
    ASSERT_TRUE(server->WaitForFrames(1, kWait));

    std::string reply = "unchanged";
    // ReceiveReply waits on another thread for a reply that never comes.
    std::future<IPCErrorCode> result =
        std::async(std::launch::async, [&] { return client.ReceiveReply(reply); });
    // Gives the waiting call time to start before Abort.
    std::this_thread::sleep_for(milliseconds(50));
    client.Abort();
    const bool returned = result.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the request outlived the abort";
    if (!returned)
        server.reset(); // the closed connection frees the waiting call
    EXPECT_EQ(result.get(), IPCErrorCode(ConnectionFailed));
    ASSERT_TRUE(server);

    // No new connection after an abort: every operation fails at once.
    server->SetMode(HelperTestServer::Mode::Reply);
    EXPECT_EQ(client.SyncSendWithReply("again", reply), IPCErrorCode(ConnectionFailed));
    EXPECT_EQ(client.Send("note"), IPCErrorCode(ConnectionFailed));
    // Still one connection and one frame: the calls after Abort made no new connection and sent
    // nothing.
    EXPECT_EQ(server->ConnectionCount(), 1u);
    EXPECT_EQ(server->Frames().size(), 1u);
}

// A privileged service must be root: a server of the client's own user, which passes the rule
// for an ordinary service, fails it. As root, the check runs in a child that becomes an
// ordinary user, so the server and the client share a user other than root.
TEST_F(IPCClientTest, PrivilegedServiceOfTheClientsOwnUserFailsThePeerCheck)
{
    // Builds its own folder and server, so it works unchanged inside a child process.
    const auto check = []
    {
        Kovalen::Test::TempDir dir;
        Kovalen::Test::ScopedEnvironmentVariable ipcDir("UPDATER_IPC_DIR", dir.Path().string());
        HelperTestServer server(dir.Path(), HelperTestServer::Mode::Reply);
        std::string reply;
        IPCClient privileged("updater", "UpdaterHelper", 2000, true);
        const IPCErrorCode privilegedResult = privileged.SyncSendWithReply("hello", reply);
        IPCClient ordinary("updater", "UpdaterHelper", 2000, false);
        const IPCErrorCode ordinaryResult = ordinary.SyncSendWithReply("hello", reply);
        EXPECT_EQ(privilegedResult, IPCErrorCode(ConnectionFailed));
        EXPECT_EQ(ordinaryResult, IPCErrorCode::ok);
        EXPECT_EQ(server.Frames().size(), 1u);
        // The result is also returned because, in the death-test child, only the exit code reaches
        // the parent.
        return privilegedResult == IPCErrorCode(ConnectionFailed) && ordinaryResult == IPCErrorCode::ok &&
               server.Frames().size() == 1u;
    };
    // Without root, the test process already runs as an ordinary user, so the check runs directly.
    if (::geteuid() != 0)
    {
        check();
        return;
    }
    // gtest's threadsafe style, for a child of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            ::_exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
