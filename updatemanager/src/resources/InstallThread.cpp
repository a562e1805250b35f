#include "InstallThread.h"

#include <chrono>
#include <exception>

#include "Installer.h"
#include "Log.h"

namespace Kovalen::UpdateManager
{

namespace
{

constexpr std::chrono::milliseconds kIdlePoll{500};

} // namespace

bool InstallThread::Ring::Push(Installer* job)
{
    const std::size_t write = mWrite.load(std::memory_order_relaxed); // only this side writes it
    const std::size_t next = (write + 1) % kRingSlots;
    if (next == mRead.load(std::memory_order_acquire))
        return false;
    mSlots[write] = job;
    mWrite.store(next, std::memory_order_release);
    return true;
}

Installer* InstallThread::Ring::Pop()
{
    const std::size_t read = mRead.load(std::memory_order_relaxed); // only this side writes it
    if (read == mWrite.load(std::memory_order_acquire))
        return nullptr;
    Installer* job = mSlots[read];
    mRead.store((read + 1) % kRingSlots, std::memory_order_release);
    return job;
}

bool InstallThread::Ring::IsEmpty() const
{
    return mRead.load(std::memory_order_acquire) == mWrite.load(std::memory_order_acquire);
}

InstallThread::InstallThread()
{
    mWorker = std::thread([this] { Run(); });
}

InstallThread::~InstallThread()
{
    ExitAndJoin();
}

void InstallThread::ScheduleInstall(Installer* job)
{
    if (job != nullptr)
        mInput.Push(job);
}

bool InstallThread::HasOutputCommand() const
{
    return !mOutput.IsEmpty();
}

Installer* InstallThread::PopOutputCommand()
{
    return mOutput.Pop();
}

void InstallThread::ExitAndJoin()
{
    mExit.store(true);
    // A job that ends the thread from inside the worker must not wait for itself.
    if (mWorker.joinable() && mWorker.get_id() != std::this_thread::get_id())
        mWorker.join();
}

void InstallThread::Run()
{
    buildLog("install", ELogLevel::Info, "Start install thread");
    if (mExit.load())
        return;
    for (;;)
    {
        Installer* job = mInput.Pop();
        if (job == nullptr)
        {
            std::this_thread::sleep_for(kIdlePoll);
            if (mExit.load())
                return;
            continue;
        }
        try
        {
            job->Run();
        }
        catch (const std::exception& error)
        {
            // Run handles filesystem errors itself; anything else must not end the process.
            buildLog("install", ELogLevel::Error, "Failed to run installer: ", error.what());
        }
        mOutput.Push(job);
    }
}

} // namespace Kovalen::UpdateManager
