#pragma once

#include <chrono>
#include <cstdint>
#include <list>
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

    A thread per connection, at most kMaxConnections at once (more are closed at once). A frame
    that breaks the format, or a connection silent for kIdleTimeout in the middle of a frame or
    between frames, ends that connection only. Run blocks in the accepting thread until Stop,
    which any thread may call; Run then ends every connection (a request being installed finishes
    first) and joins their threads.
*/
class HelperServer
{
public:
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr std::chrono::seconds kIdleTimeout{60};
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
        Closed,  // the peer closed between frames
        Broken,  // not the wire format, cut short, or silent too long
        TooLarge // a well-delimited frame above kMaxRequestBytes, read past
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
    static bool SendReply(int fd, const std::string& text);
    void ReapFinished(bool all);

    const int mListenFd;
    RequestHandler& mHandler;
    int mStopPipe[2] = {-1, -1}; // a byte in it means: stop; the read end stays readable

    std::mutex mMutex; // guards mConnections, the finished flags and mStopping
    std::list<std::unique_ptr<Connection>> mConnections;
    bool mStopping = false;
};

} // namespace Kovalen::Helper
