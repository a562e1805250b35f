#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** Who is on the other end of a connection, as the kernel saw it at connect time (SO_PEERCRED,
    SO_PEERGROUPS).
*/
struct PeerCredentials
{
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    // The caller's supplementary groups at connect time; a group it dropped is not among them.
    // Empty: the reading child keeps no supplementary group at all.
    std::vector<gid_t> groups;
};

/** Reads a package and its signature file with the rights of the client that asked for them.

    A forked child drops to the peer's groups, gid and uid (in that order, and checks that root
    is gone for good) before it opens anything, then streams the file through a pipe. The helper
    reads the pipe, checks the length and writes the copy itself: the child, which the client may
    stop, trace or kill, holds no descriptor of any file of root's. So the helper never reads a
    file its client could not read, FUSE mounts private to the client are readable, and the
    client cannot change the bytes once copied.

    Every wait has a deadline (CopyTimeLimit for a package, kSignatureTimeLimit for a signature)
    and a child is always killed before it is reaped, so a child the client stopped (SIGSTOP)
    never holds the helper. The child does nothing but system calls after the fork, as a forked
    copy of a threaded process must. Stateless; any thread; blocks until the read ends, fails,
    times out or stopFd (when not -1) becomes readable.
*/
class PeerFileReader
{
public:
    static constexpr std::uint64_t kMaxPackageBytes = 4ull * 1024 * 1024 * 1024;
    static constexpr std::uint64_t kMaxSignatureBytes = std::uint64_t{8} * 1024;
    // A client's FUSE server that stops answering must not hold a request (and a child) long.
    static constexpr std::chrono::seconds kSignatureTimeLimit{30};
    // A package copy may take kCopyBaseTime plus its size at kMinCopyRate: slower than that is a
    // stopped or stalling source, which must not hold its space reservation for long.
    static constexpr std::chrono::seconds kCopyBaseTime{30};
    static constexpr std::uint64_t kMinCopyRate = std::uint64_t{4} * 1024 * 1024; // bytes per second

    /** How long a copy of size bytes may take. */
    static std::chrono::milliseconds CopyTimeLimit(std::uint64_t size);

    /** Reads packagePath + ".minisig" into text (at most kMaxSignatureBytes).
        Returns an empty string on success, else one line saying what failed.
    */
    static std::string ReadSignature(const PeerCredentials& peer, const std::string& packagePath,
                                     std::string& text, int stopFd = -1);

    /** Copies the file at path, which must be exactly size bytes (at most kMaxPackageBytes) from
        start to end, into out at its current offset. onData sees every byte in order before it is
        written; returning false ends the copy as failed. A file that is shorter or longer than
        size is refused, and never more than size bytes reach out.
        Returns an empty string on success, else one line saying what failed.
    */
    static std::string CopyPackage(const PeerCredentials& peer, const std::string& path, std::uint64_t size,
                                   int out, int stopFd,
                                   const std::function<bool(const char*, std::size_t)>& onData);
};

} // namespace Kovalen::Helper
