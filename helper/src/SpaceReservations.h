#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>

namespace Kovalen::Helper
{

/** Space on the install root's filesystem, shared out between requests in progress, and the rule
    of one request in progress per user.

    A request reserves the bytes it will write before it writes any. It goes ahead only when no
    other request of its uid is in progress and its bytes fit the free space minus what requests
    in progress reserved minus kReserveBytes (kept for the system and for the unpacked trees);
    otherwise it waits in line, first come first served among the users that have none in
    progress, at most maxWait, then is refused with one line. A request that could not fit even
    with nothing else in progress is refused at once. So requests of different users never fail
    each other for space, and one user cannot hold more than one reservation.
    Shared by the connection threads; any thread.
*/
class SpaceReservations
{
public:
    static constexpr std::uint64_t kReserveBytes = std::uint64_t{32} * 1024 * 1024;
    static constexpr std::chrono::minutes kMaxWait{10};

    /** Sets bytes to the space the helper may use now (statvfs's f_bavail); false when unknown. */
    using FreeSpace = std::function<bool(std::uint64_t& bytes)>;

    /** A granted reservation; given back when it is destroyed or reset. Move-only. */
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { Reset(); }

        void Reset();
        bool Held() const { return mOwner != nullptr; }
        std::uint64_t Bytes() const { return mBytes; }

    private:
        friend class SpaceReservations;
        SpaceReservations* mOwner = nullptr;
        uid_t mUid = 0;
        std::uint64_t mBytes = 0;
    };

    explicit SpaceReservations(FreeSpace freeSpace, std::uint64_t reserveBytes = kReserveBytes);

    /** The free space of the filesystem holding path, for the constructor. */
    static FreeSpace FreeSpaceOf(std::string path);

    /** Blocks until bytes are granted to uid (ticket then holds them), maxWait passes, or stopFd
        (when not -1) becomes readable. Empty on success, else one line saying why not.
    */
    std::string Reserve(uid_t uid, std::uint64_t bytes, Ticket& ticket, int stopFd = -1,
                        std::chrono::milliseconds maxWait = kMaxWait);

    /** Adds extra bytes to a held ticket at once when they fit beside the other reservations and
        the reserve; never waits, for the request holds its other resources meanwhile. written:
        how many of the ticket's bytes are on the disk already (and so gone from the free space).
        Empty on success, else one line saying why not.
    */
    std::string Grow(Ticket& ticket, std::uint64_t extra, std::uint64_t written);

    SpaceReservations(const SpaceReservations&) = delete;
    SpaceReservations& operator=(const SpaceReservations&) = delete;

private:
    struct Waiter
    {
        uid_t uid;
        std::uint64_t bytes;
    };

    void Release(uid_t uid, std::uint64_t bytes);
    bool FirstInLine(const Waiter* waiter) const;

    const FreeSpace mFreeSpace;
    const std::uint64_t mReserveBytes;

    std::mutex mMutex; // guards everything below
    std::condition_variable mChanged;
    std::set<uid_t> mBusyUsers;     // uids with a request in progress
    std::uint64_t mReserved = 0;    // sum of the granted reservations
    std::list<const Waiter*> mLine; // in order of arrival
};

} // namespace Kovalen::Helper
