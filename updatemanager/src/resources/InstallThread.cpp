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

thread_local InstallThread* tCurrent = nullptr;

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

InstallThread* InstallThread::OfCurrentThread()
{
    return tCurrent;
}

bool InstallThread::SetAbortHandler(std::function<void()> abort)
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    if (mExit.load())
        return false;
    mAbort = std::move(abort);
    return true;
}

void InstallThread::ClearAbortHandler()
{
    std::lock_guard<std::mutex> lock(mAbortMutex);
    mAbort = nullptr;
}

void InstallThread::ExitAndJoin()
{
    {
        // Under the mutex, so a job either sees the flag before it waits or is aborted here.
        std::lock_guard<std::mutex> lock(mAbortMutex);
        mExit.store(true);
        if (mAbort)
            mAbort();
    }
    // A job that ends the thread from inside the worker must not wait for itself.
    if (mWorker.joinable() && mWorker.get_id() != std::this_thread::get_id())
        mWorker.join();
}

void InstallThread::Run()
{
    tCurrent = this;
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
