#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "PeerFileReader.h"
#include "SpaceReservations.h"

namespace Kovalen::Helper
{

/** Answers one request: checks the command, reads and parses the signature as the peer, copies
    the package as the peer, verifies the signature against the trusted keys, and installs the
    package.

    Several connections may call Handle at once: copying and verifying run side by side, installs
    one at a time. A request reserves its space (SpaceReservations: one request in progress per
    user, none that does not fit) before its package is copied, and keeps it until it is
    installed. Each request is logged with the peer, the package, the verdict and the time taken.
    Shared by the connection threads of the server, which it outlives.
*/
class RequestHandler
{
public:
    static constexpr std::string_view kSuccessReply = "ok";

    /** root: the install root without trailing slash ("" for "/"); keysDir: the key folder. */
    RequestHandler(std::string root, std::string keysDir);

    /** The reply: "ok", or one line of error text. Blocks until the request is done; stopFd (or
        -1) cuts the copy short when the helper stops.
    */
    std::string Handle(const PeerCredentials& peer, std::string_view message, int stopFd = -1);

private:
    std::string Process(const PeerCredentials& peer, std::string_view message, std::string& path, int stopFd);
    int OpenStagingFile(std::string& error) const;

    const std::string mRoot;
    const std::string mKeysDir;
    SpaceReservations mSpace; // on the root's filesystem, where the copy and the staging go
    std::mutex mInstallMutex; // one install at a time
};

} // namespace Kovalen::Helper
