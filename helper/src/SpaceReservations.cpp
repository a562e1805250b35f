/*
 * Shares out the install root's free space among concurrent requests and lets each uid have only
 * one granted reservation at a time. Reserve puts a Waiter on the stack, links it into mLine under
 * mMutex and checks the free space again on each pass. It grants once the uid is not busy, the
 * bytes fit beside mReserved and the reserve, and FirstInLine agrees; otherwise it sleeps on
 * mChanged. Grow enlarges a granted Ticket without waiting. A Ticket gives its bytes and uid back
 * through Release when it is reset, reassigned or destroyed, which wakes the waiters, so it must
 * not outlive the SpaceReservations it points to.
 */
#include "SpaceReservations.h"

#include <errno.h>
#include <poll.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

namespace Kovalen::Helper
{

namespace
{

// How often a waiter looks again without being woken: the free space also changes by work that
// is not the helper's, and the stop pipe is not a condition variable.
constexpr std::chrono::milliseconds kRecheckPeriod{100};

// Rounds up to whole mebibytes, so any nonzero count shows at least 1 MiB: 1048577 bytes gives "2
// MiB".
std::string Mebibytes(std::uint64_t bytes)
{
    return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024)) + " MiB";
}

// A zero poll timeout only looks and never blocks; a negative fd means no stop pipe was given and
// never reports a stop.
bool Readable(int fd)
{
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

} // namespace

SpaceReservations::Ticket::Ticket(Ticket&& other) noexcept
    : mOwner(other.mOwner), mUid(other.mUid), mBytes(other.mBytes)
{
    // Clearing the source's owner leaves exactly one ticket that will call Release for these
    // bytes.
    other.mOwner = nullptr;
}

SpaceReservations::Ticket& SpaceReservations::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other)
    {
        // The reservation this ticket held is given back before it takes over the other's.
        Reset();
        mOwner = other.mOwner;
        mUid = other.mUid;
        mBytes = other.mBytes;
        other.mOwner = nullptr;
    }
    return *this;
}

void SpaceReservations::Ticket::Reset()
{
    if (mOwner != nullptr)
        mOwner->Release(mUid, mBytes);
    mOwner = nullptr;
}

SpaceReservations::SpaceReservations(FreeSpace freeSpace, std::uint64_t reserveBytes)
    : mFreeSpace(std::move(freeSpace)), mReserveBytes(reserveBytes)
{
}

SpaceReservations::FreeSpace SpaceReservations::FreeSpaceOf(std::string path)
{
    return [path = std::move(path)](std::uint64_t& bytes)
    {
        struct statvfs status
        {
        };
        if (::statvfs(path.c_str(), &status) != 0)
            return false;
        // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
        bytes = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
        return true;
    };
}

bool SpaceReservations::FirstInLine(const Waiter* waiter) const
{
    // Users with a request in progress wait for it, not for space: they do not hold others up.
    for (const Waiter* other : mLine)
    {
        if (other == waiter)
            return true;
        // The first waiter of a user with nothing in progress holds up everyone behind it, even a
        // later one that would fit, so a large request is not overtaken.
        if (mBusyUsers.count(other->uid) == 0)
            return false;
    }
    return false;
}

std::string SpaceReservations::Reserve(uid_t uid, std::uint64_t bytes, Ticket& ticket, int stopFd,
                                       std::chrono::milliseconds maxWait)
{
    // Done before taking mMutex, because Release locks it too.
    ticket.Reset();
    const auto deadline = std::chrono::steady_clock::now() + maxWait;
    // The waiter lives in this frame; its address is taken out of mLine before every return.
    const Waiter waiter{uid, bytes};
    std::unique_lock<std::mutex> lock(mMutex);
    mLine.push_back(&waiter);
    std::string refusal;
    for (;;)
    {
        std::uint64_t free = 0;
        if (!mFreeSpace(free))
        {
            refusal = std::string("cannot learn the free space of the install root: ") + std::strerror(errno);
            break;
        }
        // Space taken by requests in progress is partly written already and so counted twice
        // here: the error is on the safe side, and gone when they end.
        if (bytes > free + mReserved || free + mReserved - bytes < mReserveBytes)
        {
            // Refused without waiting, because the bytes would cut into the reserve even if every
            // other reservation ended. For example, 100 MiB free, nothing reserved and a 32 MiB
            // reserve leave 20 MiB after an 80 MiB request, so it is refused.
            refusal = "not enough space on the install root: the package needs " + Mebibytes(bytes) +
                      ", and " + Mebibytes(free + mReserved) + " are free of which " +
                      Mebibytes(mReserveBytes) + " are kept in reserve";
            break;
        }
        // Each subtraction is guarded so the unsigned values cannot wrap; free below mReserved
        // simply does not fit.
        const bool fits = free >= mReserved && free - mReserved >= mReserveBytes &&
                          free - mReserved - mReserveBytes >= bytes;
        if (mBusyUsers.count(uid) == 0 && fits && FirstInLine(&waiter))
        {
            mBusyUsers.insert(uid);
            mReserved += bytes;
            ticket.mOwner = this;
            ticket.mUid = uid;
            ticket.mBytes = bytes;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // The busy-uid case is named first, since space does not matter while that uid has a
            // request in progress; the seconds come from integer division, so 10 minutes shows as
            // 600.
            refusal = mBusyUsers.count(uid) != 0
                          ? "another request of uid " + std::to_string(uid) +
                                " was still in progress after " + std::to_string(maxWait.count() / 1000) +
                                " s"
                          : "no space for the package on the install root after waiting " +
                                std::to_string(maxWait.count() / 1000) + " s";
            break;
        }
        if (Readable(stopFd))
        {
            refusal = "the helper is stopping";
            break;
        }
        // Sleeps no longer than the recheck period or the time left; a Release or a leaving waiter
        // wakes it sooner.
        mChanged.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                    kRecheckPeriod, deadline - std::chrono::steady_clock::now()));
    }
    mLine.remove(&waiter);
    // The line moved: whoever was behind this waiter may go now.
    mChanged.notify_all();
    return refusal;
}

std::string SpaceReservations::Grow(Ticket& ticket, std::uint64_t extra, std::uint64_t written)
{
    // Checked before locking; an unheld ticket, or one from another instance, has a different
    // owner.
    if (ticket.mOwner != this)
        return "internal error: no space reserved";
    std::lock_guard<std::mutex> lock(mMutex);
    std::uint64_t free = 0;
    if (!mFreeSpace(free))
        return std::string("cannot learn the free space of the install root: ") + std::strerror(errno);
    // What this request wrote is gone from the free space but still counted in its reservation.
    const std::uint64_t available = free + std::min(written, ticket.mBytes);
    // With 500 MiB free, 100 MiB written of a 200 MiB ticket, 300 MiB reserved and a 32 MiB
    // reserve, 600 MiB are available and 332 MiB taken, so up to 268 MiB more fits.
    const std::uint64_t taken = mReserved + mReserveBytes;
    if (available < taken || available - taken < extra)
        return "not enough space on the install root to unpack the package: it needs more than " +
               Mebibytes(ticket.mBytes + extra) + " with its copy, and " +
               Mebibytes(available > mReserved ? available - mReserved : 0) + " are free of which " +
               Mebibytes(mReserveBytes) + " are kept in reserve";
    mReserved += extra;
    ticket.mBytes += extra;
    return {};
}

void SpaceReservations::Release(uid_t uid, std::uint64_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBusyUsers.erase(uid);
        // Clamped so that a release larger than the sum cannot wrap it; the uid is freed whatever
        // the byte count.
        mReserved -= std::min(bytes, mReserved);
    }
    // Notified after the lock is dropped, so the woken waiters can take the mutex at once.
    mChanged.notify_all();
}

} // namespace Kovalen::Helper
