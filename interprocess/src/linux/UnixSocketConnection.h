#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "MessageFrame.h"

namespace Kovalen::IPC
{

/** A connection to a service's Unix stream socket, playing the part that a platform message
    connection plays elsewhere: frames go out from the caller's thread, replies and events come in
    on a reader thread that the connection owns.

    Every reply handler is called exactly once: with its reply, or with ConnectionInvalid when the
    connection fails, breaks the wire format, is cancelled or was never made. On failure the event
    handler hears ConnectionInvalid first, then the waiting reply handlers are failed, so an owner
    that tracks the event already knows the connection is gone when a reply handler reports it.
    Handlers run on the reader thread (or, for a send on a dead connection, on the sender's thread)
    and must not call back into the connection. The destructor cancels and joins the reader, so no
    handler runs after it.
*/
class UnixSocketConnection
{
public:
    enum class Error
    {
        None,
        ConnectionInvalid,
        MessageTooLarge
    };

    /** reply is null exactly when error is not None. */
    using ReplyHandler = std::function<void(const MessageFrame* reply, Error error)>;

    /** A message from the server outside any reply (reply null, error None is never passed), or an
        error.
    */
    using EventHandler = std::function<void(const MessageFrame* message, Error error)>;

    UnixSocketConnection(std::string socketPath, bool privileged);
    ~UnixSocketConnection();

    UnixSocketConnection(const UnixSocketConnection&) = delete;
    UnixSocketConnection& operator=(const UnixSocketConnection&) = delete;

    /** Must be called before Resume. */
    void SetEventHandler(EventHandler handler);

    /** Connects and checks the server's credentials without blocking, then starts the reader.
        A failure is reported through the handlers, as a connection that died at once.
    */
    void Resume();

    /** When a write must have finished; none: no limit. */
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    /** Sends a frame of kind Message. Returns MessageTooLarge, or ConnectionInvalid when the
        connection is dead or the write fails. Blocks while the server does not read, until the
        deadline: a write that has not finished by then ends the connection (ConnectionInvalid).
    */
    Error Send(const MessageFrame& message, Deadline deadline = std::nullopt);

    /** Sends a frame of kind Request; handler gets its reply. Blocks like Send; a write that
        fails or misses its deadline ends the connection, and handler hears ConnectionInvalid.
    */
    void SendWithReply(const MessageFrame& message, ReplyHandler handler, Deadline deadline = std::nullopt);

    /** Ends the connection; waiting reply handlers and the event handler then get
        ConnectionInvalid. Safe from any thread, any number of times.
    */
    void Cancel();

private:
    int Connect() const;
    bool PeerAllowed(int fd) const;
    void ReadLoop();
    bool ReadExactly(char* buffer, std::size_t length);
    bool WriteAll(const std::string& bytes, Deadline deadline);
    bool WaitUntilWritable(Deadline deadline) const;
    void Invalidate();

    const std::string mSocketPath;
    const bool mPrivileged;

    // Written by Resume before the reader starts, closed by the destructor after it ended; Cancel
    // only shuts it down, so the number is never reused while another thread holds it.
    int mFd = -1;
    EventHandler mEventHandler;
    std::thread mReader;

    std::mutex mSendMutex; // keeps each frame whole on the socket and pairs it with its handler

    std::mutex mStateMutex; // guards the two fields below
    std::deque<ReplyHandler> mPendingReplies;
    bool mInvalid = false;
};

} // namespace Kovalen::IPC
