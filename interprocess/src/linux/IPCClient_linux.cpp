#include "IPCClient.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "IPCConstants.h"
#include "MessageFrame.h"
#include "ServiceSocket.h"
#include "UnixSocketConnection.h"

namespace Kovalen::IPC
{

namespace
{

// What the connection's handlers may touch. They hold it by shared pointer, so an event that
// arrives while the client is being torn down still finds it alive.
struct ConnectionState
{
    std::atomic<bool> connected{false};
};

// One request with reply. The reply text is written by the reply handler before it fulfils
// the promise, and read by the caller only once the future is ready: the promise orders the two.
struct PendingRequest
{
    std::promise<IPCErrorCode> promise;
    std::string reply;
};

IPCErrorCode TakeResult(std::future<IPCErrorCode>& future)
{
    try
    {
        return future.get();
    }
    catch (const std::future_error&)
    {
        return IPCErrorCode(UnknownError);
    }
}

} // namespace

class IPCClient::Implementation
{
public:
    Implementation(std::uint32_t timeoutMs, bool privileged) : mTimeoutMs(timeoutMs), mPrivileged(privileged)
    {
    }

    IPCErrorCode ReconnectIfNeeded(const std::string& serverName)
    {
        if (mState->connected.load())
            return IPCErrorCode::ok;

        if (mPendingResult.valid())
            DiscardPendingResult();

        std::lock_guard<std::mutex> lock(mConnectionMutex);
        if (mAborted)
            return IPCErrorCode(ConnectionFailed);
        // Destroying the old connection joins its reader, so none of its events can come after.
        mConnection.reset();
        mConnection = std::make_unique<UnixSocketConnection>(
            ServiceSocketPath(kMacDomainName + serverName, mPrivileged), mPrivileged);
        mState->connected.exchange(true);

        mConnection->SetEventHandler(
            [state = mState](const MessageFrame* message, UnixSocketConnection::Error error)
            {
                if (message == nullptr && error == UnixSocketConnection::Error::ConnectionInvalid)
                    state->connected.exchange(false);
            });
        mConnection->Resume();
        return IPCErrorCode::ok;
    }

    bool HasOutstandingRequest() const { return mPendingResult.valid(); }

    bool IsAborted()
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        return mAborted;
    }

    void Abort()
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        mAborted = true;
        // The reader then fails the outstanding reply handler, which wakes ReceiveReply.
        if (mConnection)
            mConnection->Cancel();
    }

    IPCErrorCode Send(const std::string& clientName, const std::string& message)
    {
        // A message that cannot leave is reported rather than dropped in silence.
        switch (mConnection->Send(CreateMessage(clientName, message), ExchangeDeadline()))
        {
        case UnixSocketConnection::Error::None:
            return IPCErrorCode::ok;
        case UnixSocketConnection::Error::ConnectionInvalid:
            return IPCErrorCode(ConnectionFailed);
        case UnixSocketConnection::Error::MessageTooLarge:
            break;
        }
        return IPCErrorCode(UnknownError);
    }

    IPCErrorCode AsyncSendWithReply(const std::string& clientName, const std::string& message)
    {
        auto request = std::make_shared<PendingRequest>();
        mPendingResult = request->promise.get_future();
        mRequest = request;

        // The time limit runs from here: sending the request is part of the exchange.
        mDeadline = ExchangeDeadline();
        mConnection->SendWithReply(
            CreateMessage(clientName, message),
            [request](const MessageFrame* reply, UnixSocketConnection::Error error)
            { HandleReply(*request, reply, error); },
            mDeadline);
        return IPCErrorCode::ok;
    }

    IPCErrorCode ReceiveReply(std::string& reply)
    {
        if (!mPendingResult.valid())
            return IPCErrorCode(NoMessageSent);

        if (mDeadline)
        {
            if (mPendingResult.wait_until(*mDeadline) != std::future_status::ready)
            {
                // The cancelled connection makes the reply handler deliver ConnectionFailed.
                mConnection->Cancel();
                IPCErrorCode result = TakeResultWaiting();
                // A reply that slipped in before the cancel is a success and keeps its text.
                if (!result)
                    reply = mRequest->reply;
                DropPendingResult();
                return result;
            }
        }
        IPCErrorCode result = TakeResultWaiting();
        reply = mRequest->reply;
        DropPendingResult();
        return result;
    }

    void Shutdown()
    {
        if (mConnection && mState->connected.load())
            mConnection->Cancel();
        if (mPendingResult.valid())
            DiscardPendingResult();
        for (int i = 0; i < 10 && mState->connected.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        mConnection.reset();
    }

private:
    static void HandleReply(PendingRequest& request, const MessageFrame* reply,
                            UnixSocketConnection::Error error)
    {
        IPCErrorCode code(UnknownError);
        if (reply != nullptr)
        {
            if (const std::optional<std::string_view> data = reply->FindData(kPropertyMessage))
                request.reply.assign(data->data(), data->size());
            code = IPCErrorCode::ok;
        }
        else if (error == UnixSocketConnection::Error::ConnectionInvalid)
        {
            code = IPCErrorCode(ConnectionFailed);
        }
        try
        {
            request.promise.set_value(code);
        }
        catch (const std::future_error&)
        {
            // Already fulfilled: the connection guarantees one call, so there is nothing to add.
        }
    }

    IPCErrorCode TakeResultWaiting()
    {
        mPendingResult.wait();
        return TakeResult(mPendingResult);
    }

    // Waits for the outstanding request's result and forgets it.
    void DiscardPendingResult()
    {
        TakeResultWaiting();
        DropPendingResult();
    }

    void DropPendingResult()
    {
        mPendingResult = {};
        mRequest.reset();
    }

    UnixSocketConnection::Deadline ExchangeDeadline() const
    {
        if (mTimeoutMs == 0)
            return std::nullopt;
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(mTimeoutMs);
    }

    const std::uint32_t mTimeoutMs;
    const bool mPrivileged;
    UnixSocketConnection::Deadline mDeadline; // of the outstanding request
    std::shared_ptr<ConnectionState> mState = std::make_shared<ConnectionState>();
    // The calling thread replaces mConnection; Abort, from any thread, reaches it. Both hold
    // mConnectionMutex for that, and a reconnect after an abort is refused under it.
    std::mutex mConnectionMutex;
    bool mAborted = false;
    std::unique_ptr<UnixSocketConnection> mConnection;
    std::future<IPCErrorCode> mPendingResult; // valid exactly while a request is outstanding
    std::shared_ptr<PendingRequest> mRequest;
};

IPCClient::IPCClient(const std::string& clientName, const std::string& serverName, std::uint32_t timeoutMs,
                     bool privileged)
    : IMessageClient(clientName, serverName)
    , mImplementation(std::make_unique<Implementation>(timeoutMs, privileged))
{
    ReconnectIfNeeded();
}

IPCClient::~IPCClient()
{
    mImplementation->Shutdown();
}

IPCErrorCode IPCClient::ReconnectIfNeeded()
{
    return mImplementation->ReconnectIfNeeded(mServerName);
}

IPCErrorCode IPCClient::Send(const std::string& message)
{
    if (mImplementation->HasOutstandingRequest())
        return IPCErrorCode(OperationInProgress);
    ReconnectIfNeeded();
    if (mImplementation->IsAborted())
        return IPCErrorCode(ConnectionFailed);
    return mImplementation->Send(mClientName, message);
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message)
{
    if (mImplementation->HasOutstandingRequest())
        return IPCErrorCode(OperationInProgress);
    ReconnectIfNeeded();
    if (mImplementation->IsAborted())
        return IPCErrorCode(ConnectionFailed);
    return mImplementation->AsyncSendWithReply(mClientName, message);
}

void IPCClient::Abort()
{
    mImplementation->Abort();
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    return mImplementation->ReceiveReply(reply);
}

} // namespace Kovalen::IPC
