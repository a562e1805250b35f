#include "RequestHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ArchiveUnpacker.h"
#include "HelperLog.h"
#include "HelperState.h"
#include "InstallRequest.h"
#include "MinisignSignature.h"
#include "PackageDigest.h"
#include "PackageFacts.h"
#include "PackageInstaller.h"
#include "TrustedKeys.h"

namespace Kovalen::Helper
{

namespace
{

// Space for the unpacked tree beyond its first budget is reserved in steps of this size at least,
// not once per block.
constexpr std::uint64_t kUnpackStep = std::uint64_t{64} * 1024 * 1024;

// Closes a descriptor when it goes out of scope.
struct ScopedFd
{
    int fd;
    ~ScopedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

RequestHandler::RequestHandler(std::string root, std::string keysDir, HelperState& state)
    : mRoot(std::move(root))
    , mKeysDir(std::move(keysDir))
    , mState(state)
    , mReserved(
          [this]
          {
              std::vector<std::string> reserved;
              for (const std::string& folder : {mKeysDir, mState.Dir()})
              {
                  const std::string relative = PackageInstaller::RelativeTo(mRoot, folder);
                  if (!relative.empty())
                      reserved.push_back(relative);
              }
              return reserved;
          }())
    , mSpace(SpaceReservations::FreeSpaceOf(mRoot.empty() ? "/" : mRoot))
{
}

// An unnamed file under the install root that only the helper can reach: no other process can
// open it by name, so the copy cannot change between check and install.
int RequestHandler::OpenStagingFile(std::string& error) const
{
    const std::string folder = mRoot.empty() ? "/" : mRoot;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Filesystems without unnamed files: a private name, removed at once.
    std::string name = folder + (mRoot.empty() ? "" : "/") + PackageInstaller::kStagingPrefix + "copy-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
    {
        error = "cannot make a staging file in " + folder + ": " + std::strerror(errno);
        return -1;
    }
    ::unlink(name.c_str());
    return fd;
}

std::string RequestHandler::Process(const PeerCredentials& peer, std::string_view message, std::string& path,
                                    int stopFd)
{
    std::string error;
    if (!InstallRequest::Parse(message, path, error))
        return error;

    // The signature is read and parsed before a byte of the package is copied: a file nobody
    // signed costs the helper nothing.
    std::string signatureText;
    error = PeerFileReader::ReadSignature(peer, path, signatureText, stopFd);
    if (!error.empty())
        return error;
    MinisignSignature signature;
    if (!MinisignSignature::Parse(signatureText, signature, error))
        return error;
    // The trusted comment is believed only once its global signature verifies: it says which
    // product and version the package is, and its exact size, which bounds the copy.
    const TrustedKeys keys = TrustedKeys::Load(mKeysDir);
    const MinisignPublicKey* signer = nullptr;
    error = signature.VerifyComment(keys, signer);
    if (!error.empty())
        return error;
    PackageFacts facts;
    if (!PackageFacts::Parse(signature.TrustedComment(), PeerFileReader::kMaxPackageBytes, facts, error))
        return error;

    // The copy and as much again for the tree unpacked from it, before a byte is written. A tree
    // that unpacks to more must have its space reserved as it grows (below).
    SpaceReservations::Ticket space;
    error = mSpace.Reserve(peer.uid, facts.size * 2, space, stopFd);
    if (!error.empty())
        return error;

    ScopedFd package{OpenStagingFile(error)};
    if (package.fd < 0)
        return error;
    // Hashed as it arrives: the digest is ready when the copy is.
    PackageDigest digest;
    error = PeerFileReader::CopyPackage(peer, path, facts.size, package.fd, stopFd,
                                        [&digest](const char* data, std::size_t length)
                                        {
                                            digest.Add(data, length);
                                            return true;
                                        });
    if (!error.empty())
        return error;
    error = signature.VerifyDigest(digest.Final(), *signer);
    if (!error.empty())
        return error;

    std::lock_guard<std::mutex> lock(mInstallMutex);
    // Another install may have held the lock until the helper was told to stop: none is begun then.
    pollfd stop{stopFd, POLLIN, 0};
    if (stopFd >= 0 && ::poll(&stop, 1, 0) > 0)
        return ArchiveUnpacker::kStopped;
    // The service and a one-shot install opened by hand share the root and the state folder.
    error = mState.LockInstalls(stopFd);
    if (!error.empty())
        return error;
    HelperState::InstallLockHold installLock(mState);
    // An install that another process left unfinished (a one-shot install killed half-way) is
    // finished or undone first; when it cannot be, Install refuses and says why.
    PackageInstaller::Recover(mRoot, mState);
    PackageInstaller installer(mRoot, mState, mReserved);
    installer.SetDiscardPackage(true);
    ArchiveUnpacker::Limits limits;
    limits.stopFd = stopFd;
    limits.budget = facts.size;
    // A small archive may unpack to far more than its size: every byte beyond the budget is
    // reserved before it is written, so a compressed bomb takes no space others reserved, nor
    // the reserve, and is refused once the filesystem cannot hold it.
    limits.extend = [&](std::uint64_t written, std::uint64_t needed, std::uint64_t& budget)
    {
        const std::uint64_t room = ArchiveUnpacker::kMaxUnpackedBytes - budget;
        std::string refusal;
        for (const std::uint64_t extra :
             {std::min(std::max(needed - budget, kUnpackStep), room), std::min(needed - budget, room)})
        {
            refusal = mSpace.Grow(space, extra, facts.size + written);
            if (refusal.empty())
            {
                budget += extra;
                break;
            }
        }
        return refusal;
    };
    installer.SetLimits(std::move(limits));
    return installer.Install(package.fd, facts, signer->folders);
}

std::string RequestHandler::Handle(const PeerCredentials& peer, std::string_view message, int stopFd)
{
    const auto start = std::chrono::steady_clock::now();
    std::string path;
    std::string error;
    try
    {
        error = Process(peer, message, path, stopFd);
    }
    catch (const std::exception& exception)
    {
        error = std::string("internal error: ") + exception.what();
    }
    std::string reply = error.empty() ? std::string(kSuccessReply) : HelperLog::OneLine(error);

    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.3f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    HelperLog::Line("request from uid ", peer.uid, " pid ", peer.pid, ": package ",
                    path.empty() ? std::string("(none)") : "\"" + HelperLog::OneLine(path) + "\"", ": ",
                    reply, " (", seconds, " s)");
    return reply;
}

} // namespace Kovalen::Helper
