/*
 * Serves the helper's socket with one thread per connection. Each thread reads length-prefixed
 * frames under deadlines and passes a request's "message" data, with the peer's credentials, to
 * RequestHandler; then it sends the reply before reading again. A stop pipe ties this together:
 * Stop writes a byte that wakes Run, every waiting read, and any handler watching the pipe. The
 * connection list, per-user counts and stopping flag are shared under mMutex. Finished threads are
 * joined and their descriptors closed by ReapFinished, before each accept and at the end.
 */
#include "HelperServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "HelperLog.h"
#include "IPCConstants.h"
#include "RequestHandler.h"

namespace Kovalen::Helper
{

using Kovalen::IPC::MessageFrame;

namespace
{

enum class Received
{
    All,
    End,     // the peer closed the connection
    Failed,  // an error
    Late,    // the deadline passed
    Stopping // the stop pipe became readable
};

// Reads exactly length bytes by the deadline; done says how many arrived.
Received ReadExactly(int fd, char* buffer, std::size_t length, std::size_t& done,
                     std::chrono::steady_clock::time_point deadline, int stopFd)
{
    // The time left is computed from the absolute deadline on every round, so EINTR and spurious
    // wakes never extend it. ceil turns 0.4 ms left into a 1 ms wait instead of a spin with a zero
    // timeout. Each poll is capped at 60 s, and the loop then recomputes.
    done = 0;
    while (done < length)
    {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Received::Late;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
            return Received::Failed;
        // A timeout of the capped poll or an EINTR goes round again, and the deadline is checked
        // anew.
        if (ready <= 0)
            continue;
        // The stop pipe is checked before the data.
        if (fds[1].revents != 0)
            return Received::Stopping;
        // MSG_DONTWAIT: a spurious readiness cannot block past the deadline.
        const ssize_t count = ::recv(fd, buffer + done, length - done, MSG_DONTWAIT);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count == 0)
            return Received::End;
        if (count < 0)
            return Received::Failed;
        done += static_cast<std::size_t>(count);
    }
    return Received::All;
}

// The caller's supplementary groups as the kernel saw them at connect time: a group it dropped
// does not come back from the user database.
bool PeerGroups(int fd, std::vector<gid_t>& groups)
{
    // Starts with room for 16 groups. On ERANGE the kernel sets length to the room it needs; the
    // retry accepts only growth, and at most 65536 groups.
    groups.resize(16);
    for (;;)
    {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0)
        {
            groups.resize(length / sizeof(gid_t));
            return true;
        }
        // The kernel says how much room it needs (at most NGROUPS_MAX groups).
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t) || length > 65536 * sizeof(gid_t))
            return false;
        groups.resize(length / sizeof(gid_t));
    }
}

} // namespace

// Throws if the stop pipe cannot be made. The listening socket is made non-blocking.
HelperServer::HelperServer(int listenFd, RequestHandler& handler) : mListenFd(listenFd), mHandler(handler)
{
    if (::pipe2(mStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    // A client that gives up between poll and accept must not leave accept waiting for the next
    // one, deaf to Stop.
    const int flags = ::fcntl(mListenFd, F_GETFL);
    if (flags < 0 || ::fcntl(mListenFd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot set up the listening socket: ") + std::strerror(errno));
}

// Every connection thread is joined before the pipe closes, since those threads poll its read end.
HelperServer::~HelperServer()
{
    Stop();
    ReapFinished(true);
    ::close(mStopPipe[0]);
    ::close(mStopPipe[1]);
}

// Idempotent under the mutex. The byte is never read, so the pipe stays readable and wakes every
// later poll too.
void HelperServer::Stop()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping)
        return;
    mStopping = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(mStopPipe[1], &byte, 1);
    // Wakes every connection waiting for a frame; one busy with a request notices when it is done.
    for (const auto& connection : mConnections)
        ::shutdown(connection->fd, SHUT_RDWR);
}

// Collects under the lock but joins outside it: Serve takes mMutex as it ends, so joining under
// the lock could wait forever.
void HelperServer::ReapFinished(bool all)
{
    std::list<std::unique_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mConnections.begin(); it != mConnections.end();)
        {
            if (all || (*it)->finished)
            {
                done.push_back(std::move(*it));
                it = mConnections.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    for (const auto& connection : done)
    {
        if (connection->thread.joinable())
            connection->thread.join();
        // Closed only after its thread ended, so Stop never shuts down a reused descriptor.
        ::close(connection->fd);
    }
}

void HelperServer::Run()
{
    for (;;)
    {
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            HelperLog::Line("cannot wait for connections: ", std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0)
            break;
        // Clears finished connections before counting toward the limits.
        ReapFinished(false);

        // Non-blocking: a client gone since poll gives EAGAIN, and the loop simply waits again.
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
        {
            // The listening socket stays readable, so waiting 100 ms keeps the loop from spinning
            // and flooding the journal.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                HelperLog::Line("cannot accept a connection: ", std::strerror(errno));
                ::poll(nullptr, 0, 100); // let some connection end first
            }
            continue;
        }

        Accept(fd);
        // Rechecks the stop flag after each accept.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            break;
    }
    // Wakes any remaining connections and joins every thread.
    Stop();
    ReapFinished(true);
}

void HelperServer::Accept(int fd)
{
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials))
    {
        HelperLog::Line("closing a connection whose peer is unknown");
        ::close(fd);
        return;
    }
    // Groups are added next by PeerGroups.
    connection->peer = {credentials.uid, credentials.gid, credentials.pid, {}};
    if (!PeerGroups(fd, connection->peer.groups))
    {
        HelperLog::Line("closing a connection whose groups are unknown: ", std::strerror(errno));
        ::close(fd);
        return;
    }
    // Replies are small; a client that does not read them must not hold its thread long.
    const timeval timeout{static_cast<time_t>(kIdleTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    // The check and the insertion happen under one lock, so the limits cannot be exceeded between
    // them.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping)
    {
        ::close(fd);
        return;
    }
    const auto user = mPerUser.find(credentials.uid);
    // The total limit is checked before the per-user one.
    const char* refusal = mConnections.size() >= kMaxConnections ? "too many connections"
                          : user != mPerUser.end() && user->second >= kMaxConnectionsPerUser
                              ? "too many connections from this user"
                              : nullptr;
    if (refusal != nullptr)
    {
        // A client that reconnects in a loop must not flood the journal: one line a second.
        const auto now = std::chrono::steady_clock::now();
        // At most one refusal line a second. Refusals in between are counted and named in the next
        // line logged.
        if (now - mLastRefusalLog >= std::chrono::seconds(1))
        {
            HelperLog::Line(refusal, "; closing the one from uid ", credentials.uid, " pid ", credentials.pid,
                            mRefusalsNotLogged > 0
                                ? " (and " + std::to_string(mRefusalsNotLogged) + " more refused before)"
                                : std::string());
            mLastRefusalLog = now;
            mRefusalsNotLogged = 0;
        }
        else
        {
            ++mRefusalsNotLogged;
        }
        ::close(fd);
        return;
    }
    // The Connection lives inside its unique_ptr, so the reference stays valid after the pointer
    // moves into the list. The thread starts while the lock is held, so Serve's final locked
    // section runs only after the connection is listed and counted.
    Connection& added = *connection;
    try
    {
        added.thread = std::thread([this, &added] { Serve(added); });
    }
    catch (const std::system_error& error)
    {
        // Whatever other connections are doing goes on; this one is refused.
        HelperLog::Line("cannot start a thread for the connection from uid ", credentials.uid, " pid ",
                        credentials.pid, ": ", error.what());
        ::close(fd);
        return;
    }
    // Counted only once its thread runs, matching the decrement at the end of Serve.
    ++mPerUser[credentials.uid];
    mConnections.push_back(std::move(connection));
}

HelperServer::ReadResult HelperServer::ReadFrame(int fd, MessageFrame& frame)
{
    const int stopFd = mStopPipe[0];
    // The first byte may take up to kIdleTimeout; from then on the whole frame has
    // kFrameTimeLimit, however the client spaces its bytes.
    unsigned char prefix[MessageFrame::kLengthPrefixSize];
    std::size_t done = 0;
    // Only the first byte may take the long idle wait.
    Received received = ReadExactly(fd, reinterpret_cast<char*>(prefix), 1, done,
                                    std::chrono::steady_clock::now() + kIdleTimeout, stopFd);
    if (received == Received::End)
        return ReadResult::Closed;
    if (received == Received::Late)
        return ReadResult::Idle;
    if (received == Received::Stopping)
        return ReadResult::Stopping;
    if (received != Received::All)
        return ReadResult::Broken;

    const auto deadline = std::chrono::steady_clock::now() + kFrameTimeLimit;
    // Maps failures after the first byte: lateness there means Slow, not Idle.
    auto result = [](Received what)
    {
        return what == Received::Late       ? ReadResult::Slow
               : what == Received::Stopping ? ReadResult::Stopping
                                            : ReadResult::Broken;
    };
    received =
        ReadExactly(fd, reinterpret_cast<char*>(prefix) + 1, sizeof(prefix) - 1, done, deadline, stopFd);
    if (received != Received::All)
        return result(received);
    // A zero length, or one over the protocol's maximum, ends the connection.
    const std::uint32_t length = MessageFrame::ReadLength(prefix);
    if (length == 0 || length > MessageFrame::kMaxFrameLength)
        return ReadResult::Broken;

    // Over the helper's limit but within the protocol's: the body is read and discarded under the
    // same deadline. This keeps the stream at a frame boundary, so the client gets a reply and may
    // go on.
    if (length > kMaxRequestBytes)
    {
        char discard[4096];
        for (std::uint32_t left = length; left > 0;)
        {
            const std::size_t chunk = std::min<std::size_t>(left, sizeof(discard));
            received = ReadExactly(fd, discard, chunk, done, deadline, stopFd);
            if (received != Received::All)
                return result(received);
            left -= static_cast<std::uint32_t>(chunk);
        }
        return ReadResult::TooLarge;
    }

    std::string body(length, '\0');
    received = ReadExactly(fd, body.data(), length, done, deadline, stopFd);
    if (received != Received::All)
        return result(received);
    if (!MessageFrame::Decode(body, frame))
        return ReadResult::Broken;
    return ReadResult::Frame;
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. With the send timeout set
// in Accept, a client that stops reading makes send fail.
bool HelperServer::SendReply(int fd, const std::string& text)
{
    MessageFrame reply(MessageFrame::Kind::Reply);
    reply.AddData(Kovalen::IPC::kPropertyMessage, text);
    const std::optional<std::string> bytes = reply.Encode();
    if (!bytes)
        return false;
    std::size_t written = 0;
    while (written < bytes->size())
    {
        const ssize_t count = ::send(fd, bytes->data() + written, bytes->size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

void HelperServer::Serve(Connection& connection)
{
    const PeerCredentials& peer = connection.peer;
    // Counts requests that asked for no reply. It is logged once, when the connection ends.
    std::size_t withoutReply = 0;
    for (;;)
    {
        MessageFrame frame;
        const ReadResult result = ReadFrame(connection.fd, frame);
        // A peer that closes, or a server that stops, ends the connection without a log line.
        if (result == ReadResult::Closed || result == ReadResult::Stopping)
            break;
        if (result == ReadResult::Broken || result == ReadResult::Slow || result == ReadResult::Idle)
        {
            HelperLog::Line("ending the connection from uid ", peer.uid, " pid ", peer.pid, ": ",
                            result == ReadResult::Broken ? "broken or cut short frame"
                            : result == ReadResult::Slow
                                ? "frame not whole within " + std::to_string(kFrameTimeLimit.count()) + " s"
                                : "idle for " + std::to_string(kIdleTimeout.count()) + " s");
            break;
        }
        if (result == ReadResult::TooLarge)
        {
            if (!SendReply(connection.fd,
                           "unsupported request: larger than " + std::to_string(kMaxRequestBytes) + " bytes"))
                break;
            continue;
        }
        // A client must never send a reply frame.
        if (frame.GetKind() == MessageFrame::Kind::Reply)
        {
            HelperLog::Line("ending the connection from uid ", peer.uid, " pid ", peer.pid,
                            ": a client sent a reply");
            break;
        }
        if (frame.GetKind() == MessageFrame::Kind::Message)
        {
            // Nobody would hear how an install went, so nothing is installed without a reply.
            // Not logged one by one: a flood of them must not push requests out of the journal.
            if (++withoutReply > kMaxMessagesWithoutReply)
            {
                HelperLog::Line("ending the connection from uid ", peer.uid, " pid ", peer.pid,
                                ": more than ", kMaxMessagesWithoutReply, " messages without reply");
                withoutReply = 0;
                break;
            }
            continue;
        }

        // The stop pipe is passed along so a long request can notice Stop.
        const std::optional<std::string_view> message = frame.FindData(Kovalen::IPC::kPropertyMessage);
        const std::string reply = message ? mHandler.Handle(peer, *message, mStopPipe[0])
                                          : std::string("unsupported request: no \"message\" data");
        if (!SendReply(connection.fd, reply))
            break; // the client left; what was installed stays installed, whole
    }
    if (withoutReply > 0)
        HelperLog::Line("ignored ", withoutReply, " message(s) without reply from uid ", peer.uid, " pid ",
                        peer.pid);
    // Under the lock so that ReapFinished and Stop see a consistent connection. The descriptor is
    // only shut down here; ReapFinished closes it after the join. A user's count is erased at
    // zero, so the map holds only users with open connections.
    std::lock_guard<std::mutex> lock(mMutex);
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.finished = true;
    if (--mPerUser[peer.uid] == 0)
        mPerUser.erase(peer.uid);
}

} // namespace Kovalen::Helper
