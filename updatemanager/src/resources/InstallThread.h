#pragma once

#include <array>
#include <atomic>
#include <cstddef>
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

    /** Asks the worker to end and waits for it. */
    void ExitAndJoin();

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
    Ring mInput;
    Ring mOutput;
};

} // namespace Kovalen::UpdateManager
