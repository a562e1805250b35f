/*
 * Keeps the client and server names shared by every message client, and builds the blocking
 * SyncSendWithReply from two virtual steps that subclasses supply.
 */
#include "IMessageClient.h"

namespace Kovalen::IPC
{

IMessageClient::IMessageClient(std::string clientName, std::string serverName)
    : mClientName(std::move(clientName)), mServerName(std::move(serverName))
{
}

IMessageClient::~IMessageClient() = default;

void IMessageClient::SetClientName(const std::string& name)
{
    mClientName = name;
}

IPCErrorCode IMessageClient::SyncSendWithReply(const std::string& message, std::string& reply)
{
    // A failed send returns at once without waiting for a reply.
    if (IPCErrorCode error = AsyncSendWithReply(message))
        return error;
    return ReceiveReply(reply);
}

} // namespace Kovalen::IPC
