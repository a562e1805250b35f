#pragma once

#include <string>

#include "IPCErrorCode.h"

namespace Kovalen::IPC
{

/** A client that sends text messages to a named server process and collects text replies.

    Owned by whoever talks to the server; meant for one calling thread at a time. At most one
    request with reply is outstanding. Every operation reports through its IPCErrorCode and
    throws nothing.
*/
class IMessageClient
{
public:
    IMessageClient(std::string clientName, std::string serverName);
    virtual ~IMessageClient();

    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    /** Replaces the name sent as the source of every message. */
    virtual void SetClientName(const std::string& name);

    /** Sends a message that expects no reply. */
    virtual IPCErrorCode Send(const std::string& message) = 0;

    /** Sends a message whose reply is collected later with ReceiveReply.
        Returns OperationInProgress when a request is already outstanding.
    */
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message) = 0;

    /** Blocks until the outstanding request's reply arrives (or the client's time limit passes)
        and stores its text in reply. Returns NoMessageSent when nothing is outstanding.
    */
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;

    /** Opens a new connection unless the current one is still usable. */
    virtual IPCErrorCode ReconnectIfNeeded() = 0;

    /** AsyncSendWithReply then ReceiveReply. Blocks. */
    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply);

    const std::string& GetClientName() const { return mClientName; }
    const std::string& GetServerName() const { return mServerName; }

protected:
    std::string mClientName;
    std::string mServerName;
};

} // namespace Kovalen::IPC
