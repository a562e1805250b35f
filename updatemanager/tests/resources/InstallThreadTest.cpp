#include "InstallThread.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <thread>

#include "HelperTestServer.h"
#include "InstallSandbox.h"
#include "Installer.h"
#include "Privileges.h"
#include "PlatformTools.h"

namespace fs = boost::filesystem;
using namespace Kovalen::UpdateManager;
using Kovalen::Test::HelperTestServer;
using Kovalen::Test::InstallSandbox;
using Kovalen::Test::WriteFile;
using std::chrono::milliseconds;

namespace
{

// Each test gets its own worker and ends it, so the tests also pass when run in one process.
class InstallThreadTest : public ::testing::Test
{
protected:
    void TearDown() override { InstallThread::destroyInstance(); }

    template <typename Predicate>
    static bool WaitFor(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }
};

} // namespace

TEST_F(InstallThreadTest, IdleWorkerEndsWithinAboutHalfASecond)
{
    InstallThread& thread = *InstallThread::getInstance();
    thread.ScheduleInstall(nullptr);
    EXPECT_FALSE(thread.HasOutputCommand());
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
    std::this_thread::sleep_for(milliseconds(50)); // the worker is asleep now

    const auto start = std::chrono::steady_clock::now();
    InstallThread::destroyInstance();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, milliseconds(1500)); // one 500 ms poll, with room for a loaded machine
}

TEST_F(InstallThreadTest, JobsComeBackInOrderAndFullRingsDropTheSurplus)
{
    UPDATER_SKIP_UNLESS_ROOT("the first job holds the worker through a helper that must run as root");

    InstallSandbox sandbox;
    auto helper = std::make_unique<HelperTestServer>(sandbox.IpcDir(), HelperTestServer::Mode::NoReply);

    // The first job waits for a helper that never answers, so the others pile up behind it.
    const fs::path package = sandbox.Root() / "Blocking.pkg";
    WriteFile(package, "package");
    std::deque<Installer> jobs; // stable addresses
    jobs.emplace_back("u", package, UpdateStatus::InstallInProgress);
    jobs.back().SetSilent(true);
    jobs.back().SetStatus(UpdateStatus::InstallInProgress);
    jobs.front().StartInstall();
    ASSERT_TRUE(helper->WaitForFrames(1, milliseconds(20000)));

    // 32 wait in the input ring; the 33rd scheduled meanwhile is lost.
    for (int i = 1; i <= 33; ++i)
    {
        jobs.emplace_back("u", sandbox.Root() / ("missing-" + std::to_string(i) + ".dmg"),
                          UpdateStatus::InstallInProgress);
        jobs.back().SetStatus(UpdateStatus::InstallInProgress);
        jobs.back().StartInstall();
    }

    helper.reset(); // the connection breaks: the first job fails and the worker goes on
    ASSERT_TRUE(WaitFor([&] { return jobs[32].GetStatus() == UpdateStatus::UpdateNeeded; }));

    InstallThread& thread = *InstallThread::getInstance();
    std::vector<Installer*> finished;
    while (Installer* job = thread.PopOutputCommand())
        finished.push_back(job);
    InstallThread::destroyInstance();

    // The output ring also holds 32: the first job and the next 31 come back, in order.
    ASSERT_EQ(finished.size(), 32u);
    for (std::size_t i = 0; i < finished.size(); ++i)
        EXPECT_EQ(finished[i], &jobs[i]) << i;
    EXPECT_EQ(jobs[0].GetStatus(), UpdateStatus::Error);
    EXPECT_EQ(jobs[31].GetStatus(), UpdateStatus::UpdateNeeded);
    EXPECT_EQ(jobs[33].GetStatus(), UpdateStatus::InstallInProgress); // never run
}

// The exit flag is honoured only once no job waits: jobs queued behind a running one still run.
TEST_F(InstallThreadTest, WaitingJobsRunBeforeTheWorkerEnds)
{
    InstallSandbox sandbox;
    // The first job opens a package for the user; the opener holds the worker for a while.
    const fs::path opener = sandbox.Root() / "opener";
    WriteFile(opener, "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nsleep 0.3\n");
    fs::permissions(opener, fs::owner_all);
    PlatformTools::SetOpenTool(opener.string());
    const fs::path package = sandbox.Root() / "Product.pkg";
    WriteFile(package, "package");

    std::deque<Installer> jobs;
    jobs.emplace_back("u", package, UpdateStatus::InstallInProgress);
    for (int i = 1; i <= 3; ++i)
        jobs.emplace_back("u", sandbox.Root() / ("missing-" + std::to_string(i) + ".dmg"),
                          UpdateStatus::InstallInProgress);
    for (Installer& job : jobs)
        job.SetStatus(UpdateStatus::InstallInProgress);

    InstallThread& thread = *InstallThread::getInstance();
    jobs.front().StartInstall();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(sandbox.Root() / "started"); }));
    for (std::size_t i = 1; i < jobs.size(); ++i)
        jobs[i].StartInstall();
    thread.ExitAndJoin();
    PlatformTools::SetOpenTool({});

    EXPECT_EQ(jobs[0].GetStatus(), UpdateStatus::InstallComplete);
    for (std::size_t i = 0; i < jobs.size(); ++i)
    {
        EXPECT_EQ(thread.PopOutputCommand(), &jobs[i]) << i;
        if (i > 0)
        {
            EXPECT_EQ(jobs[i].GetStatus(), UpdateStatus::UpdateNeeded) << i;
        }
    }
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
}
