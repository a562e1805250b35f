#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

/** The ring buffers of the logging engine and its writer thread.

    Each logging thread claims one of kSlotCount rings for the rest of the process and writes
    its lines there without a lock (WriteDataInBuffer). One writer thread empties every ring to
    standard output each kWriterPeriodMs. A ring is written only by its owner and read only by
    the writer thread: the owner publishes writePos with release after the bytes are in place,
    the writer publishes readPos with release after it copied them out.

    Standard output may fail (a reader that went away): the text of that write is lost, and the
    next write tries again. Output never throws and never stops the engine.
*/
class CLogBuffers
{
public:
    static constexpr int kSlotCount = 20;
    static constexpr std::int64_t kRingSize = 10000;
    static constexpr int kWriterPeriodMs = 200;
    /** The most a single write keeps: a ring less one byte. */
    static constexpr std::size_t kMaxWriteLength = kRingSize - 1;

    CLogBuffers();
    virtual ~CLogBuffers();

    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    /** Copies length bytes, at most kMaxWriteLength (the rest is cut off), into the calling
        thread's ring; starts the writer thread if none runs. Never blocks on output, except for
        the direct write of a thread that found no free ring.
    */
    void WriteDataInBuffer(const char* data, std::size_t length);

    /** Starts the writer thread unless one runs. */
    void StartWorkingThread();

    /** Requests a stop and blocks until the writer thread made its final pass. */
    void StopWorkingThread();

    /** Empties every ring to standard output now, from the calling thread, instead of waiting
        for the writer's next period. Blocks while a pass of the writer runs.
    */
    void FlushNow();

protected:
    /** Writes text and a newline to standard output and flushes; a failed write is lost. */
    static void WriteLineOut(const std::string& text);

    std::string mExecutablePath;

private:
    // The positions count the bytes written into and read out of the ring since it was claimed;
    // the byte at position p lies at p % kRingSize. Counting instead of wrapping keeps a ring
    // that holds exactly kRingSize unread bytes apart from an empty one (writePos == readPos).
    struct LogSlot
    {
        std::atomic<std::thread::id> owner{};
        std::atomic<bool> inUse{false};
        std::atomic<std::int64_t> readPos{0};
        std::atomic<std::int64_t> writePos{0};
    };

    int FindSlot();
    void WriterLoop();
    void EmptyRings();
    char* Ring(int slot) { return mData.get() + slot * kRingSize; }

    std::mutex mThreadMutex;
    std::mutex mPassMutex; // one reader of the rings at a time: the writer thread or FlushNow
    std::atomic<bool> mStopAsked{true};
    std::future<void> mWorker;
    // Lets producers test for a running writer without touching mWorker, which only holders
    // of mThreadMutex change.
    std::atomic<bool> mWorkerRunning{false};
    std::unique_ptr<char[]> mData;
    LogSlot mSlots[kSlotCount];
    // Distinguishes this engine from an earlier one at the same address in per-thread caches.
    const std::uint64_t mGeneration;
};
