#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "Singleton.h"

namespace Kovalen::UpdateManager
{

class Installer;

/** The process-wide worker that runs installation jobs (Installer::Run) one after another.

    Jobs come in through one lock-free single-producer, single-consumer ring and go back through
    another: the update manager's thread is the only producer of the input and the only consumer
    of the output, the worker the reverse. The rings hold non-owning pointers; a job must stay
    alive, at the same address, until it has been popped from the output. Scheduling and popping
    never block or allocate; a full ring drops the job without notice. An idle worker wakes every
    500 ms, so ExitAndJoin and the destructor return within about half a second unless jobs wait.
*/
class InstallThread : public CSingleton<InstallThread>
{
public:
    InstallThread();
    virtual ~InstallThread();

    InstallThread(const InstallThread&) = delete;
    InstallThread& operator=(const InstallThread&) = delete;

    /** Appends job to the input; ignores null and drops the job when 32 are waiting. */
    void ScheduleInstall(Installer* job);

    bool HasOutputCommand() const;

    /** The oldest finished job, removed from the output; null when there is none. */
    Installer* PopOutputCommand();

    /** Asks the worker to end and waits for it. A job waiting on the helper is ended first (see
        SetAbortHandler); jobs that wait in the input still run, and get no helper.
    */
    void ExitAndJoin();

    /** For the job that runs on the worker: abort is called (on the thread of ExitAndJoin) when
        the worker is asked to end while the job waits, so that it stops waiting. False, and abort
        is not kept, when the worker has been asked to end already. ClearAbortHandler when the
        wait is over; abort must stay callable until then.
    */
    bool SetAbortHandler(std::function<void()> abort);
    void ClearAbortHandler();

    /** The install thread whose worker is the calling thread; null on every other thread. */
    static InstallThread* OfCurrentThread();

private:
    static constexpr std::size_t kRingSlots = 33;
    static constexpr std::size_t kCacheLine = 64;

    // Each index is written by one side only. The producer stores the slot, then publishes it with
    // a release store of the write index; the consumer's acquire load of that index makes the slot
    // visible. The same pairing on the read index tells the producer a slot is free again.
    class Ring
    {
    public:
        bool Push(Installer* job);
        Installer* Pop();
        bool IsEmpty() const;

    private:
        alignas(kCacheLine) std::atomic<std::size_t> mWrite{0};
        alignas(kCacheLine) std::atomic<std::size_t> mRead{0};
        alignas(kCacheLine) std::array<Installer*, kRingSlots> mSlots{};
    };

    void Run();

    std::thread mWorker;
    std::atomic<bool> mExit{false};
    std::mutex mAbortMutex; // guards mAbort; held while mExit is checked against it
    std::function<void()> mAbort;
    Ring mInput;
    Ring mOutput;
};

} // namespace Kovalen::UpdateManager
