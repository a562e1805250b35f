/*
 * Fake helper service on a Unix-domain stream socket named com.Kovalen.<service>.socket. An accept
 * thread starts one thread per connection. Each reads length-prefixed frames, records them under
 * mMutex and answers kind-1 frames according to the current Mode. Tests may change the mode or
 * replies at any time and wait on mChanged for frames. The destructor sets mStopping, shuts the
 * sockets, wakes the accept thread through a pipe and joins every thread before closing
 * descriptors.
 */
#include "HelperTestServer.h"

#include <boost/filesystem/operations.hpp>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "MessageFrame.h"

namespace Kovalen::Test
{

namespace
{

// recv may return fewer bytes than asked, so it loops; it retries on EINTR and fails if the peer
// closes or errors before length bytes arrive.
bool ReadExactly(int fd, char* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length)
    {
        const ssize_t count = ::recv(fd, buffer + done, length - done, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size())
    {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process.
        const ssize_t count = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

// Fills record from a frame body; false when the body breaks the wire format.
bool ParseBody(const std::string& body, HelperTestServer::ReceivedFrame& record)
{
    IPC::MessageFrame frame;
    if (!IPC::MessageFrame::Decode(body, frame))
        return false;
    // The kind is kept as a raw number; ServeConnection answers only frames whose kind is 1.
    record.kind = static_cast<std::uint8_t>(frame.GetKind());
    for (const IPC::MessageFrame::Entry& entry : frame.GetEntries())
    {
        // Only string-typed "source" entries count; if there are several, the last one wins.
        if (entry.type == IPC::MessageFrame::ValueType::String && entry.key == "source")
            record.source = entry.value;
    }
    if (const std::optional<std::string_view> message = frame.FindData("message"))
    {
        record.message = std::string(*message);
        record.hasMessage = true;
    }
    return true;
}

} // namespace

HelperTestServer::HelperTestServer(const boost::filesystem::path& socketDir, Mode mode,
                                   const std::string& serviceName)
    : mSocketPath(socketDir / ("com.Kovalen." + serviceName + ".socket")), mMode(mode)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = mSocketPath.string();
    // sun_path must also hold the terminating NUL, so a path whose length equals the array size is
    // rejected.
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    boost::system::error_code ignored;
    // A leftover socket file from an earlier run would make bind fail.
    boost::filesystem::remove(mSocketPath, ignored);
    mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0 ||
        ::bind(mListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListenFd, 16) != 0 || ::pipe2(mWakePipe, O_CLOEXEC) != 0)
    {
        // errno is read before close can overwrite it.
        const std::string reason = std::strerror(errno);
        if (mListenFd >= 0)
            ::close(mListenFd);
        throw std::runtime_error("cannot listen on " + path + ": " + reason);
    }
    // The accept thread starts last, after every descriptor it uses is ready.
    mAcceptThread = std::thread([this] { AcceptLoop(); });
}

HelperTestServer::~HelperTestServer()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Setting mStopping under the lock means a connection accepted after this point is shut
        // down at once by AcceptLoop.
        mStopping = true;
        for (int fd : mConnectionFds)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes the ListenOnly wait in AcceptLoop and any ReplySlowly delay; the pipe byte then wakes
    // a blocked poll.
    mChanged.notify_all();
    const char wake = 'x';
    (void)!::write(mWakePipe[1], &wake, 1);
    // Once the accept thread is joined, mConnectionThreads can no longer grow, so the swap below
    // takes every connection thread.
    mAcceptThread.join();
    {
        // No new connection threads once the accept thread has ended.
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mConnectionThreads);
    }
    for (std::thread& thread : threads)
        thread.join();
    // Descriptors are closed only after their threads have ended, so no thread can use a number
    // the system has already reused.
    for (int fd : mConnectionFds)
        ::close(fd);
    ::close(mListenFd);
    ::close(mWakePipe[0]);
    ::close(mWakePipe[1]);
    boost::system::error_code ignored;
    boost::filesystem::remove(mSocketPath, ignored);
}

void HelperTestServer::SetMode(Mode mode)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMode = mode;
    }
    mChanged.notify_all();
}

void HelperTestServer::SetReplyText(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReplyText = text;
}

void HelperTestServer::SetReplyDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mReplyDelay = delay;
}

void HelperTestServer::SetRawReply(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRawReply = bytes;
}

std::vector<HelperTestServer::ReceivedFrame> HelperTestServer::Frames() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
}

std::size_t HelperTestServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnectionFds.size();
}

bool HelperTestServer::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Returns false if the timeout passes before count frames have been recorded.
    return mChanged.wait_for(lock, timeout, [&] { return mFrames.size() >= count; });
}

std::string HelperTestServer::ReplyFrameBytes(const std::string& text)
{
    IPC::MessageFrame frame(IPC::MessageFrame::Kind::Reply);
    frame.AddData("message", text);
    // Yields an empty string when encoding fails.
    return frame.Encode().value_or(std::string());
}

void HelperTestServer::AcceptLoop()
{
    for (;;)
    {
        {
            // While listening only, connections stay in the listen queue.
            std::unique_lock<std::mutex> lock(mMutex);
            // In ListenOnly mode nothing is accepted; clients queue in the backlog of 16 until
            // SetMode or the destructor notifies.
            mChanged.wait(lock, [this] { return mMode != Mode::ListenOnly || mStopping; });
            if (mStopping)
                return;
        }
        pollfd fds[2] = {{mListenFd, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // A readable wake pipe means the destructor is running.
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mMutex);
        mConnectionFds.push_back(fd);
        // Covers a connection accepted after the destructor's shutdown pass, so its thread ends
        // and the join does not block.
        if (mStopping)
            ::shutdown(fd, SHUT_RDWR);
        mConnectionThreads.emplace_back([this, fd] { ServeConnection(fd); });
    }
}

void HelperTestServer::ServeConnection(int fd)
{
    for (;;)
    {
        unsigned char prefix[4];
        if (!ReadExactly(fd, reinterpret_cast<char*>(prefix), sizeof(prefix)))
            break;
        const std::uint32_t length = IPC::MessageFrame::ReadLength(prefix);
        ReceivedFrame record;
        record.bytes.assign(reinterpret_cast<const char*>(prefix), sizeof(prefix));
        std::string body;
        bool complete = false;
        // An oversized or truncated frame is recorded with only its four prefix bytes and is never
        // parsed.
        if (length <= IPC::MessageFrame::kMaxFrameLength)
        {
            body.resize(length);
            complete = ReadExactly(fd, body.data(), length);
        }
        if (complete)
        {
            record.bytes += body;
            record.valid = ParseBody(body, record);
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFrames.push_back(record);
        }
        mChanged.notify_all();
        // An unparsed frame ends the connection; a kind-1 frame also ends it when Answer reports
        // that the connection should close.
        if (!record.valid || (record.kind == 1 && !Answer(fd)))
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
}

// Returns whether the connection should stay open. Reply and ReplySlowly fall through to send a
// reply frame, and ReplySlowly gives up early with false if stopping begins during its delay.
bool HelperTestServer::Answer(int fd)
{
    std::unique_lock<std::mutex> lock(mMutex);
    switch (mMode)
    {
    case Mode::Reply:
        break;
    case Mode::ReplySlowly:
        if (mChanged.wait_for(lock, mReplyDelay, [this] { return mStopping; }))
            return false;
        break;
    case Mode::NoReply:
    case Mode::ListenOnly: // a connection accepted before the switch is served like NoReply
        return true;
    case Mode::CloseConnection:
        return false;
    case Mode::RawReply:
    {
        // The raw bytes are copied so the lock can be released before a send that may block; the
        // connection is then closed.
        const std::string raw = mRawReply;
        lock.unlock();
        WriteAll(fd, raw);
        return false;
    }
    }
    const std::string reply = ReplyFrameBytes(mReplyText);
    // Unlocking before the send keeps a slow peer from blocking the setters, Frames and
    // WaitForFrames.
    lock.unlock();
    return WriteAll(fd, reply);
}

} // namespace Kovalen::Test
