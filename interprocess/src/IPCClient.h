#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IMessageClient.h"

namespace Kovalen::IPC
{

/** The message client of the platform: talks to the service kMacDomainName + server name.

    On Linux the service is a Unix stream socket whose server is checked before use (a privileged
    service must run as root, any other as root or as this user). Replies and connection events
    arrive on a reader thread of the connection; the client's own operations are for one calling
    thread at a time. Failures come back as IPCErrorCode values: ConnectionFailed for a server that
    is missing, fails the check, breaks the wire format or closes the connection.
*/
class IPCClient : public IMessageClient
{
public:
    /** Connects at once (a failure shows at the first send). timeoutMs 0: replies are waited
        for without limit.
    */
    IPCClient(const std::string& clientName, const std::string& serverName, std::uint32_t timeoutMs,
              bool privileged);

    /** Cancels the connection and waits for an outstanding reply handler to finish. */
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message) override;

    /** With a time limit, a reply that is late cancels the connection and ConnectionFailed is
        returned; the next send reconnects.
    */
    IPCErrorCode ReceiveReply(std::string& reply) override;
    IPCErrorCode ReconnectIfNeeded() override;

    /** Ends the client's work for good, from any thread: the outstanding request ends at once
        with ConnectionFailed, and every later operation fails the same way without connecting.
        For an owner that must stop waiting (the process is quitting). Does not block.
    */
    void Abort();

private:
    class Implementation;
    std::unique_ptr<Implementation> mImplementation;
};

} // namespace Kovalen::IPC
