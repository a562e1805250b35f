#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kovalen::Test
{

/** A stand-in for the privileged helper tool: a server on the Unix socket
    <socketDir>/com.Kovalen.<serviceName>.socket that speaks the IPC wire format, records every
    frame it receives, byte for byte, and answers each request (frame kind 1) as its mode says.

    Point the client at it with UPDATER_IPC_DIR=socketDir. Frames are decoded with the tree's one
    frame codec; each record also keeps the frame's bytes as they came, so a test can hold the
    client's encoding against a frame written out by hand.

        HelperTestServer helper(ipcDir.Path(), HelperTestServer::Mode::Reply);   // replies "ok"
        ... run the code under test ...
        ASSERT_TRUE(helper.WaitForFrames(1, std::chrono::seconds(5)));
        EXPECT_EQ(helper.Frames()[0].message, "run ...");

    Runs an accept thread and one thread per connection; every public method may be called from
    any thread. The constructor throws std::runtime_error when the socket cannot be made; the
    destructor closes every connection and joins every thread. A frame that breaks the format ends
    its connection (recorded with valid == false).
*/
class HelperTestServer
{
public:
    enum class Mode
    {
        Reply,           // answers with the reply text ("ok" unless SetReplyText)
        ReplySlowly,     // the same, after the reply delay (SetReplyDelay; 200 ms by default)
        NoReply,         // reads requests and never answers
        CloseConnection, // closes the connection as soon as a request arrives
        RawReply,        // sends the bytes of SetRawReply as they are, then closes the connection
        ListenOnly       // accepts no connection: clients wait in the listen queue, unread
    };

    struct ReceivedFrame
    {
        bool valid = false;      // the frame followed the wire format
        std::uint8_t kind = 0;   // 0 message, 1 request, 2 reply
        std::string source;      // the "source" string entry, if any
        std::string message;     // the "message" data entry, if any
        bool hasMessage = false; // a "message" data entry was present
        std::string bytes;       // the whole frame, length prefix included
    };

    HelperTestServer(const boost::filesystem::path& socketDir, Mode mode,
                     const std::string& serviceName = "UpdaterHelper");
    ~HelperTestServer();

    HelperTestServer(const HelperTestServer&) = delete;
    HelperTestServer& operator=(const HelperTestServer&) = delete;

    void SetMode(Mode mode);
    void SetReplyText(const std::string& text);
    void SetReplyDelay(std::chrono::milliseconds delay);
    void SetRawReply(const std::string& bytes);

    const boost::filesystem::path& SocketPath() const { return mSocketPath; }

    /** Every frame received so far, in arrival order (across connections). */
    std::vector<ReceivedFrame> Frames() const;

    /** Connections accepted so far. */
    std::size_t ConnectionCount() const;

    /** Waits, at most timeout, until count frames have arrived. */
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;

    /** A well-formed reply frame (kind 2) whose "message" data is text. */
    static std::string ReplyFrameBytes(const std::string& text);

private:
    void AcceptLoop();
    void ServeConnection(int fd);
    bool Answer(int fd);

    boost::filesystem::path mSocketPath;
    int mListenFd = -1;
    int mWakePipe[2] = {-1, -1};
    std::thread mAcceptThread;

    mutable std::mutex mMutex; // guards everything below
    mutable std::condition_variable mChanged;
    bool mStopping = false;
    Mode mMode;
    std::string mReplyText = "ok";
    std::chrono::milliseconds mReplyDelay{200};
    std::string mRawReply;
    std::vector<ReceivedFrame> mFrames;
    std::vector<int> mConnectionFds;
    std::vector<std::thread> mConnectionThreads;
};

} // namespace Kovalen::Test
