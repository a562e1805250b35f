/*
 * Runs one client connection to a service's Unix stream socket. Resume connects, checks the
 * server's credentials and starts a reader thread that runs until the socket fails. Senders write
 * whole encoded frames under mSendMutex. A request's reply handler is queued under mStateMutex
 * before its bytes go out, and the reader pairs each incoming Reply with the oldest queued
 * handler. Every failure ends in Invalidate: the event handler hears ConnectionInvalid, then every
 * queued handler is failed, and later sends fail at once.
 */
#include "UnixSocketConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

namespace Kovalen::IPC
{

UnixSocketConnection::UnixSocketConnection(std::string socketPath, bool privileged)
    : mSocketPath(std::move(socketPath)), mPrivileged(privileged)
{
}

UnixSocketConnection::~UnixSocketConnection()
{
    // Shutting the socket down makes the reader's recv return, so the join cannot wait forever on
    // a silent server.
    Cancel();
    if (mReader.joinable())
        mReader.join();
    if (mFd >= 0)
        ::close(mFd);
}

void UnixSocketConnection::SetEventHandler(EventHandler handler)
{
    mEventHandler = std::move(handler);
}

void UnixSocketConnection::Resume()
{
    // Once the reader has run, even if it has already ended, the thread stays joinable, so a
    // second Resume does nothing and a dead connection is never reconnected.
    if (mReader.joinable())
        return;
    // A failed connect leaves mFd at -1 and still starts the reader, whose first check turns it
    // into Invalidate.
    mFd = Connect();
    try
    {
        mReader = std::thread([this] { ReadLoop(); });
    }
    catch (const std::system_error&)
    {
        Invalidate();
    }
}

int UnixSocketConnection::Connect() const
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with a 108-byte sun_path, at most 107
    // characters fit. An empty path is refused as well.
    if (mSocketPath.empty() || mSocketPath.size() >= sizeof(address.sun_path))
        return -1;
    std::memcpy(address.sun_path, mSocketPath.c_str(), mSocketPath.size() + 1);

    // Non-blocking only for the connect: a server whose backlog is full counts as failed
    // instead of stalling the caller.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // Closing here keeps a rejected peer from ever seeing a frame; both a refused connect and a
    // failed credential check become -1.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || !PeerAllowed(fd))
    {
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored so the reader's recv waits for data; sends still pass MSG_DONTWAIT
    // themselves.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool UnixSocketConnection::PeerAllowed(int fd) const
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials))
        return false;
    // Root is accepted in both modes. Any other uid is accepted only for an unprivileged
    // connection, and only when it matches this process's own uid.
    if (credentials.uid == 0)
        return true;
    return !mPrivileged && credentials.uid == ::getuid();
}

UnixSocketConnection::Error UnixSocketConnection::Send(const MessageFrame& message, Deadline deadline)
{
    // The frame is copied so the caller's kind is left as it was.
    MessageFrame frame = message;
    frame.SetKind(MessageFrame::Kind::Message);
    const std::optional<std::string> bytes = frame.Encode();
    if (!bytes)
        return Error::MessageTooLarge;

    // Holding mSendMutex over the whole write keeps two frames from interleaving on the socket.
    // The lock order is send, then state.
    std::lock_guard<std::mutex> sendLock(mSendMutex);
    {
        std::lock_guard<std::mutex> stateLock(mStateMutex);
        if (mInvalid)
            return Error::ConnectionInvalid;
    }
    return WriteAll(*bytes, deadline) ? Error::None : Error::ConnectionInvalid;
}

void UnixSocketConnection::SendWithReply(const MessageFrame& message, ReplyHandler handler, Deadline deadline)
{
    MessageFrame frame = message;
    frame.SetKind(MessageFrame::Kind::Request);
    const std::optional<std::string> bytes = frame.Encode();
    if (!bytes)
    {
        handler(nullptr, Error::MessageTooLarge);
        return;
    }

    std::unique_lock<std::mutex> sendLock(mSendMutex);
    {
        std::unique_lock<std::mutex> stateLock(mStateMutex);
        if (mInvalid)
        {
            // Both locks are released before the handler runs, so it runs holding none of the
            // connection's locks.
            stateLock.unlock();
            sendLock.unlock();
            handler(nullptr, Error::ConnectionInvalid);
            return;
        }
        // Registered before the bytes leave, so a quick reply always finds its handler.
        mPendingReplies.push_back(std::move(handler));
    }
    WriteAll(*bytes, deadline); // a failed write shuts the socket down; the reader then fails the handler
}

// Returns false when there is no socket or the write fails or runs out of time. In every failure
// after the first check, the socket is shut down.
bool UnixSocketConnection::WriteAll(const std::string& bytes, Deadline deadline)
{
    if (mFd < 0)
        return false;
    std::size_t written = 0;
    while (written < bytes.size())
    {
        // Never blocks in send itself: waiting happens in poll, which honours the deadline and
        // wakes when Cancel shuts the socket down.
        const ssize_t count =
            ::send(mFd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0)
        {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(deadline))
            continue;
        ::shutdown(mFd, SHUT_RDWR);
        return false;
    }
    return true;
}

bool UnixSocketConnection::WaitUntilWritable(Deadline deadline) const
{
    for (;;)
    {
        int timeoutMs = -1;
        if (deadline)
        {
            // Rounded up, so 2.4 ms left becomes a 3 ms poll instead of a busy 0 ms poll; the
            // value is clamped to INT_MAX for poll's int argument.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        }
        pollfd writable{mFd, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, timeoutMs);
        if (ready > 0)
            return true; // writable, or shut down: the next send tells which
        // A timeout (ready == 0) or an EINTR loops back; the remaining time is then recomputed, so
        // an expired deadline returns false at the top.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

void UnixSocketConnection::Cancel()
{
    std::lock_guard<std::mutex> stateLock(mStateMutex);
    // Shutdown rather than close, so the descriptor number stays owned until the destructor. After
    // Invalidate the socket is already shut down, so nothing more is done.
    if (mFd >= 0 && !mInvalid)
        ::shutdown(mFd, SHUT_RDWR);
}

bool UnixSocketConnection::ReadExactly(char* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length)
    {
        const ssize_t count = ::recv(mFd, buffer + done, length - done, 0);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 means the peer closed or the socket was shut down; it ends the read just
        // like an error.
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

void UnixSocketConnection::ReadLoop()
{
    if (mFd < 0)
    {
        Invalidate();
        return;
    }

    std::string body;
    for (;;)
    {
        unsigned char prefix[MessageFrame::kLengthPrefixSize];
        if (!ReadExactly(reinterpret_cast<char*>(prefix), sizeof(prefix)))
            break;
        const std::uint32_t length = MessageFrame::ReadLength(prefix);
        // A length of 0 cannot hold the kind byte. The upper bound is checked before the resize,
        // so a bad prefix cannot force a large allocation.
        if (length == 0 || length > MessageFrame::kMaxFrameLength)
            break;
        // The buffer is reused across frames, so it only grows while the connection lives.
        body.resize(length);
        if (!ReadExactly(body.data(), length))
            break;

        MessageFrame frame;
        if (!MessageFrame::Decode(body, frame))
            break;

        if (frame.GetKind() == MessageFrame::Kind::Reply)
        {
            ReplyHandler handler;
            {
                std::lock_guard<std::mutex> stateLock(mStateMutex);
                if (mPendingReplies.empty())
                    break; // a reply nobody asked for breaks the protocol
                handler = std::move(mPendingReplies.front());
                mPendingReplies.pop_front();
            }
            // Called after the lock is released. Replies are matched in FIFO order, which holds
            // because handlers are queued under mSendMutex in the order their requests are
            // written.
            handler(&frame, Error::None);
        }
        else if (mEventHandler)
        {
            // Frames of kind Message or Request from the server go to the event handler, and are
            // dropped when none is set.
            mEventHandler(&frame, Error::None);
        }
    }
    Invalidate();
}

void UnixSocketConnection::Invalidate()
{
    // The event goes first: whoever learns of the failure through a reply handler (here or in a
    // send that finds the connection dead) can rely on the owner having seen the event.
    if (mEventHandler)
        mEventHandler(nullptr, Error::ConnectionInvalid);

    // The queue is swapped out under the lock and the handlers are called outside it. Setting
    // mInvalid in the same step means no new handler can join the queue after the swap.
    std::deque<ReplyHandler> pending;
    {
        std::lock_guard<std::mutex> stateLock(mStateMutex);
        if (mFd >= 0)
            ::shutdown(mFd, SHUT_RDWR);
        mInvalid = true;
        pending.swap(mPendingReplies);
    }
    for (ReplyHandler& handler : pending)
        handler(nullptr, Error::ConnectionInvalid);
}

} // namespace Kovalen::IPC
