#include "LogBuffers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "DyLib.h"

namespace
{
std::atomic<std::uint64_t> sGenerations{0};

struct SlotCache
{
    std::uint64_t generation = 0;
    int slot = -1;
};
thread_local SlotCache tSlotCache;

// Every write of the engine to standard output goes through here, one at a time. A failed
// write (standard output closed by its reader) leaves the stream in a failed state, in which it
// would drop every later write too; so each write starts from a good state, and the failure
// costs only its own text. The mutex orders those state changes between the engine's threads.
std::mutex sOutputMutex;

void ReadyOutput()
{
    if (!std::cout.good())
        std::cout.clear();
}

void WriteOutput(const char* prefix, const char* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(sOutputMutex);
    ReadyOutput();
    std::cout << prefix;
    std::cout.write(data, static_cast<std::streamsize>(length));
    std::cout.flush();
}
} // namespace

void CLogBuffers::WriteLineOut(const std::string& text)
{
    std::lock_guard<std::mutex> lock(sOutputMutex);
    ReadyOutput();
    std::cout << text << std::endl;
}

CLogBuffers::CLogBuffers()
    : mExecutablePath(Kovalen::GetDyLibFullPath())
    , mData(new char[(kSlotCount + 1) * kRingSize]())
    , mGeneration(sGenerations.fetch_add(1, std::memory_order_relaxed) + 1)
{
}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

int CLogBuffers::FindSlot()
{
    if (tSlotCache.generation == mGeneration)
        return tSlotCache.slot;

    const std::thread::id self = std::this_thread::get_id();
    for (int i = 0; i < kSlotCount; ++i)
    {
        LogSlot& slot = mSlots[i];
        if (slot.owner.load(std::memory_order_relaxed) == self)
        {
            tSlotCache = {mGeneration, i};
            return i;
        }
        bool expected = false;
        if (!slot.inUse.load(std::memory_order_relaxed) &&
            slot.inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        {
            slot.owner.store(self, std::memory_order_relaxed);
            tSlotCache = {mGeneration, i};
            return i;
        }
    }
    return -1;
}

void CLogBuffers::WriteDataInBuffer(const char* data, std::size_t length)
{
    StartWorkingThread();
    length = std::min(length, kMaxWriteLength);

    const int index = FindSlot();
    if (index < 0)
    {
        WriteLineOut("WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.");
        WriteOutput("", data, length);
        return;
    }

    LogSlot& slot = mSlots[index];
    char* ring = Ring(index);
    const auto n = static_cast<std::int64_t>(length);
    const std::int64_t w = slot.writePos.load(std::memory_order_relaxed);
    // Pairs with the writer's release of readPos: bytes it has copied out may be reused.
    const std::int64_t r = slot.readPos.load(std::memory_order_acquire);
    if (w + n - r > kRingSize)
    {
        WriteOutput(" [WRITE] Writing too fast, no time to read ! Msg: ", data, length);
    }

    const std::int64_t offset = w % kRingSize;
    const std::int64_t head = std::min(n, kRingSize - offset);
    std::memcpy(ring + offset, data, static_cast<std::size_t>(head));
    std::memcpy(ring, data + head, static_cast<std::size_t>(n - head));
    // Publishes the bytes copied above to the writer thread.
    slot.writePos.store(w + n, std::memory_order_release);
}

void CLogBuffers::StartWorkingThread()
{
    if (mWorkerRunning.load(std::memory_order_acquire))
        return;

    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mWorkerRunning.load(std::memory_order_relaxed))
        return;
    WriteLineOut("LOG - START THREAD " + mExecutablePath);
    mStopAsked.store(false, std::memory_order_relaxed);
    mWorker = std::async(std::launch::async, [this] { WriterLoop(); });
    mWorkerRunning.store(true, std::memory_order_release);
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWorkerRunning.load(std::memory_order_acquire))
        return;

    WriteLineOut("LOG - STOP THREAD asked " + mExecutablePath);
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (!mWorker.valid())
            return;
        mStopAsked.store(true, std::memory_order_relaxed);
        mWorker.get();
        mWorkerRunning.store(false, std::memory_order_release);
    }
    WriteLineOut("LOG FLUSH DONE " + mExecutablePath);
}

void CLogBuffers::WriterLoop()
{
    bool stop = mStopAsked.load(std::memory_order_relaxed);
    EmptyRings();
    while (!stop)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWriterPeriodMs));
        stop = mStopAsked.load(std::memory_order_relaxed);
        EmptyRings();
    }
}

void CLogBuffers::FlushNow()
{
    EmptyRings();
}

void CLogBuffers::EmptyRings()
{
    std::lock_guard<std::mutex> lock(mPassMutex);
    char* scratch = Ring(kSlotCount);
    for (int i = 0; i < kSlotCount; ++i)
    {
        LogSlot& slot = mSlots[i];
        if (!slot.inUse.load(std::memory_order_acquire))
            continue;
        // Pairs with the owner's release of writePos: the bytes before w are in place.
        const std::int64_t w = slot.writePos.load(std::memory_order_acquire);
        std::int64_t r = slot.readPos.load(std::memory_order_relaxed);
        if (w == r)
            continue;
        // After an overrun only the last ring's worth is still there (the owner has warned).
        r = std::max(r, w - kRingSize);

        const char* ring = Ring(i);
        const auto size = static_cast<std::size_t>(w - r);
        const std::int64_t offset = r % kRingSize;
        const auto head = static_cast<std::size_t>(std::min(w - r, kRingSize - offset));
        std::memcpy(scratch, ring + offset, head);
        std::memcpy(scratch + head, ring, size - head);
        // Hands the copied range back to the owner.
        slot.readPos.store(w, std::memory_order_release);
        WriteOutput("", scratch, size);
    }
}
