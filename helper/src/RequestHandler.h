#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "PeerFileReader.h"
#include "SpaceReservations.h"

namespace Kovalen::Helper
{

class HelperState;

/** Answers one request: checks the command, reads the signature as the peer and verifies its
    key and trusted comment (nothing of the package is copied before), copies exactly the signed
    size of the package as the peer, verifies its signature, and installs the package.

    Several connections may call Handle at once: copying and verifying run side by side, installs
    one at a time, under the state folder's install lock, so also one at a time with another
    process (a one-shot install) on the same state folder. A request reserves its space
    (SpaceReservations: one request in progress per user, none that does not fit) before its
    package is copied, grows it as the package unpacks beyond it, and keeps it until it is
    installed. Each request is logged with the peer, the package, the verdict and the time taken.
    Shared by the connection threads of the server, which it outlives.
*/
class RequestHandler
{
public:
    static constexpr std::string_view kSuccessReply = "ok";

    /** root: the install root without trailing slash ("" for "/"); keysDir: the key folder (a
        real path); state: the helper's state folder, whose lock the caller holds.
    */
    RequestHandler(std::string root, std::string keysDir, HelperState& state);

    /** The reply: "ok", or one line of error text. Blocks until the request is done; stopFd (or
        -1) cuts the copy or the unpack short when the helper stops.
    */
    std::string Handle(const PeerCredentials& peer, std::string_view message, int stopFd = -1);

private:
    std::string Process(const PeerCredentials& peer, std::string_view message, std::string& path, int stopFd);
    int OpenStagingFile(std::string& error) const;

    const std::string mRoot;
    const std::string mKeysDir;
    HelperState& mState;
    const std::vector<std::string> mReserved; // the key and state folders, relative to the root
    SpaceReservations mSpace;                 // on the root's filesystem, where the copy and the staging go
    std::mutex mInstallMutex;                 // one install at a time in this process
};

} // namespace Kovalen::Helper
