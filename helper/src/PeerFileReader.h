#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** Who is on the other end of a connection, as the kernel saw it at connect time (SO_PEERCRED). */
struct PeerCredentials
{
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

/** Copies a package and its signature file with the rights of the client that asked for them.

    A forked child drops to the peer's groups, gid and uid (in that order, and checks that root
    is gone for good) before it opens anything, then streams both files into descriptors the
    helper opened. So the helper never reads a file its client could not read, FUSE mounts that
    are private to the client are readable, and the client cannot change the bytes once copied.
    The child does nothing but system calls after the fork, as a forked copy of a threaded process
    must. Stateless; any thread; blocks until the copy ends, fails, times out or stop is signalled.
*/
class PeerFileReader
{
public:
    static constexpr std::uint64_t kMaxPackageBytes = 4ull * 1024 * 1024 * 1024;
    static constexpr std::uint64_t kMaxSignatureBytes = std::uint64_t{8} * 1024;
    // A client's FUSE server that stops answering must not hold a request (and a child) forever.
    static constexpr std::chrono::minutes kTimeout{10};

    /** Copies path into packageOut and path + ".minisig" into signatureOut (both at their current
        offsets). stopFd, when not -1, ends the copy early once it becomes readable. whileCopying,
        when set, is called every few milliseconds while the child copies (to hash what has
        arrived so far); returning false ends the copy as failed.
        Returns an empty string on success, else one line saying what failed.
    */
    static std::string Copy(const PeerCredentials& peer, const std::string& path, int packageOut,
                            int signatureOut, int stopFd = -1,
                            const std::function<bool()>& whileCopying = {});

private:
    /** The groups uid belongs to by the user database, gid among them; empty when the uid has no
        entry there (the child then keeps no supplementary group at all).
    */
    static std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid);
};

} // namespace Kovalen::Helper
