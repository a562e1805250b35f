#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "MessageFrame.h"
#include "PeerFileReader.h"

namespace Kovalen::Helper
{

class RequestHandler;

/** Serves the helper's socket: accepts connections, reads frames of the service wire format
    (with the tree's one codec, MessageFrame), hands each request to the RequestHandler and sends
    exactly one reply per request, in order.

    A thread per connection, at most kMaxConnections at once and kMaxConnectionsPerUser of one
    uid, so one user cannot take every slot (more are closed at once, with one log line per
    second at most). A frame must arrive whole within kFrameTimeLimit of its first byte, and the
    next frame must start within kIdleTimeout; a frame that breaks the format, a slow frame or an
    idle connection ends that connection only. Messages without reply (which install nothing)
    are ignored up to kMaxMessagesWithoutReply per connection; the next one ends the connection
    with one log line. A connection whose thread cannot be started is closed and the server goes
    on. Run blocks in the accepting thread until Stop, which any thread may call; Run then ends
    every connection (a request being copied or unpacked is cut short, leaving the old version;
    one whose folders are being moved finishes first) and joins their threads.
*/
class HelperServer
{
public:
    static constexpr std::size_t kMaxConnections = 64;
    static constexpr std::size_t kMaxConnectionsPerUser = 8;
    static constexpr std::chrono::seconds kIdleTimeout{60};
    static constexpr std::chrono::seconds kFrameTimeLimit{5};
    static constexpr std::size_t kMaxMessagesWithoutReply = 16;
    // Far above any real request (a path is at most 4096 bytes), far below the wire format's
    // 16 MiB: a larger frame is read past and answered with an error, never held in memory.
    static constexpr std::uint32_t kMaxRequestBytes = 64 * 1024;

    /** listenFd stays owned by the caller; handler must outlive the server. Throws
        std::runtime_error when the stop pipe cannot be made.
    */
    HelperServer(int listenFd, RequestHandler& handler);
    ~HelperServer();

    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    void Run();
    void Stop();

private:
    enum class ReadResult
    {
        Frame,
        Closed,   // the peer closed between frames
        Broken,   // not the wire format, or cut short
        Slow,     // not whole within kFrameTimeLimit
        Idle,     // no frame started within kIdleTimeout
        Stopping, // the server stops
        TooLarge  // a well-delimited frame above kMaxRequestBytes, read past
    };

    struct Connection
    {
        int fd = -1;
        PeerCredentials peer;
        std::thread thread;
        bool finished = false; // guarded by mMutex
    };

    void Serve(Connection& connection);
    ReadResult ReadFrame(int fd, Kovalen::IPC::MessageFrame& frame);
    void Accept(int fd);
    static bool SendReply(int fd, const std::string& text);
    void ReapFinished(bool all);

    const int mListenFd;
    RequestHandler& mHandler;
    int mStopPipe[2] = {-1, -1}; // a byte in it means: stop; the read end stays readable

    std::mutex mMutex; // guards mConnections, the finished flags, mPerUser and mStopping
    std::list<std::unique_ptr<Connection>> mConnections;
    std::map<uid_t, std::size_t> mPerUser; // connections not yet finished, by uid
    bool mStopping = false;

    // Accepting thread only: refusals are logged at most once per second, with a count.
    std::chrono::steady_clock::time_point mLastRefusalLog{};
    std::size_t mRefusalsNotLogged = 0;
};

} // namespace Kovalen::Helper
