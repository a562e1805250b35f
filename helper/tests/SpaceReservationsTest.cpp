#include "SpaceReservations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

using Kovalen::Helper::SpaceReservations;
using namespace std::chrono_literals;

namespace
{

// 100 bytes free, 10 kept in reserve: 90 to share out.
class SpaceReservationsTest : public ::testing::Test
{
protected:
    std::atomic<std::uint64_t> mFree{100};
    SpaceReservations mSpace{[this](std::uint64_t& bytes)
                             {
                                 bytes = mFree.load();
                                 return true;
                             },
                             10};
};

bool Refused(const std::string& reply, const std::string& reason)
{
    return reply.find(reason) != std::string::npos;
}

} // namespace

TEST_F(SpaceReservationsTest, OneRequestInProgressPerUser)
{
    SpaceReservations::Ticket first;
    ASSERT_EQ(mSpace.Reserve(1, 10, first), "");
    SpaceReservations::Ticket second;
    EXPECT_TRUE(Refused(mSpace.Reserve(1, 10, second, -1, 200ms), "still in progress"));
    EXPECT_FALSE(second.Held());

    // Another user is not held up by it; the same user goes on once the first is done.
    SpaceReservations::Ticket other;
    EXPECT_EQ(mSpace.Reserve(2, 10, other, -1, 0ms), "");
    auto waiting = std::async(std::launch::async, [&] { return mSpace.Reserve(1, 10, second, -1, 10s); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    first.Reset();
    EXPECT_EQ(waiting.get(), "");
    EXPECT_TRUE(second.Held());
}

TEST_F(SpaceReservationsTest, UsersWaitForSpaceInTurnInsteadOfFailingEachOther)
{
    SpaceReservations::Ticket big;
    ASSERT_EQ(mSpace.Reserve(1, 50, big), "");
    SpaceReservations::Ticket small;
    EXPECT_EQ(mSpace.Reserve(2, 40, small, -1, 0ms), ""); // 50 + 40 + 10 in reserve: just fits
    small.Reset();

    // User 3 needs 80: it waits for user 1. User 4 came later and would fit now, but waits its turn.
    SpaceReservations::Ticket third;
    auto waiting = std::async(std::launch::async, [&] { return mSpace.Reserve(3, 80, third, -1, 10s); });
    std::this_thread::sleep_for(100ms);
    SpaceReservations::Ticket fourth;
    EXPECT_TRUE(Refused(mSpace.Reserve(4, 30, fourth, -1, 300ms), "no space for the package"));
    big.Reset();
    EXPECT_EQ(waiting.get(), "");
    EXPECT_TRUE(third.Held());
}

TEST_F(SpaceReservationsTest, RefusesWhatCanNeverFitAndStopsWhenTold)
{
    SpaceReservations::Ticket ticket;
    mFree = 60; // the rest is taken by files that are not the helper's: nothing to wait for
    EXPECT_TRUE(Refused(mSpace.Reserve(1, 51, ticket, -1, 10s), "not enough space"));
    mFree = 100;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Refused(mSpace.Reserve(1, 91, ticket, -1, 10s), "not enough space"));
    EXPECT_TRUE(Refused(mSpace.Reserve(1, UINT64_MAX, ticket, -1, 10s), "not enough space"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s); // at once, not after the wait
    EXPECT_EQ(mSpace.Reserve(1, 90, ticket, -1, 0ms), "");
    ticket.Reset();

    // Space that others of the helper's requests hold is waited for; the stop pipe ends the wait.
    SpaceReservations::Ticket other;
    ASSERT_EQ(mSpace.Reserve(2, 50, other), "");
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    auto waiting =
        std::async(std::launch::async, [&] { return mSpace.Reserve(1, 50, ticket, stop[0], 10s); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_TRUE(Refused(waiting.get(), "stopping"));
    EXPECT_FALSE(ticket.Held());
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST_F(SpaceReservationsTest, GrowingTakesOnlyWhatOthersAndTheReserveLeave)
{
    SpaceReservations::Ticket other;
    ASSERT_EQ(mSpace.Reserve(2, 30, other), "");
    SpaceReservations::Ticket growing;
    ASSERT_EQ(mSpace.Reserve(1, 20, growing), "");

    // 100 free - 30 - 20 - 10 in reserve: 40 more at most, at once and without waiting.
    EXPECT_TRUE(Refused(mSpace.Grow(growing, 41, 0), "not enough space on the install root to unpack"));
    EXPECT_EQ(growing.Bytes(), 20u);
    EXPECT_EQ(mSpace.Grow(growing, 25, 0), "");
    EXPECT_EQ(growing.Bytes(), 45u);

    // Its own bytes on the disk are not counted twice; the other's space stays untouched.
    mFree = 55;
    EXPECT_TRUE(Refused(mSpace.Grow(growing, 16, 45), "not enough space"));
    EXPECT_EQ(mSpace.Grow(growing, 15, 45), "");
    SpaceReservations::Ticket third;
    EXPECT_TRUE(Refused(mSpace.Reserve(3, 1, third, -1, 0ms), "no space for the package"));

    // All of it is given back at the end.
    growing.Reset();
    mFree = 100;
    EXPECT_EQ(mSpace.Reserve(3, 60, third, -1, 0ms), "");
}
