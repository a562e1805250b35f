#include "LogBuffers.h"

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
} // namespace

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

    const int index = FindSlot();
    if (index < 0)
    {
        std::cout << "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED." << std::endl;
        std::cout.write(data, static_cast<std::streamsize>(length));
        std::cout.flush();
        return;
    }

    LogSlot& slot = mSlots[index];
    char* ring = Ring(index);
    const auto n = static_cast<std::int64_t>(length);
    const std::int64_t w = slot.writePos.load(std::memory_order_relaxed);
    // Pairs with the writer's release of readPos: bytes it has copied out may be reused.
    const std::int64_t r = slot.readPos.load(std::memory_order_acquire);
    const std::int64_t e = w + n;
    if ((w < r && e > r) || (r < w && e > r + kRingSize))
    {
        std::cout << " [WRITE] Writing too fast, no time to read ! Msg: ";
        std::cout.write(data, static_cast<std::streamsize>(length));
        std::cout.flush();
    }

    std::int64_t next = e;
    if (e <= kRingSize)
    {
        std::memcpy(ring + w, data, length);
    }
    else
    {
        const std::int64_t head = kRingSize - w;
        std::memcpy(ring + w, data, static_cast<std::size_t>(head));
        std::memcpy(ring, data + head, static_cast<std::size_t>(n - head));
        next = n - head;
    }
    // Publishes the bytes copied above to the writer thread.
    slot.writePos.store(next, std::memory_order_release);
}

void CLogBuffers::StartWorkingThread()
{
    if (mWorkerRunning.load(std::memory_order_acquire))
        return;

    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mWorkerRunning.load(std::memory_order_relaxed))
        return;
    std::cout << "LOG - START THREAD " << mExecutablePath << std::endl;
    mStopAsked.store(false, std::memory_order_relaxed);
    mWorker = std::async(std::launch::async, [this] { WriterLoop(); });
    mWorkerRunning.store(true, std::memory_order_release);
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWorkerRunning.load(std::memory_order_acquire))
        return;

    std::cout << "LOG - STOP THREAD asked " << mExecutablePath << std::endl;
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (!mWorker.valid())
            return;
        mStopAsked.store(true, std::memory_order_relaxed);
        mWorker.get();
        mWorkerRunning.store(false, std::memory_order_release);
    }
    std::cout << "LOG FLUSH DONE " << mExecutablePath << std::endl;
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
        const std::int64_t r = slot.readPos.load(std::memory_order_relaxed);
        if (w == r)
            continue;

        const char* ring = Ring(i);
        std::size_t size = 0;
        if (w > r)
        {
            size = static_cast<std::size_t>(w - r);
            std::memcpy(scratch, ring + r, size);
        }
        else
        {
            const auto tail = static_cast<std::size_t>(kRingSize - r);
            std::memcpy(scratch, ring + r, tail);
            std::memcpy(scratch + tail, ring, static_cast<std::size_t>(w));
            size = tail + static_cast<std::size_t>(w);
        }
        // Hands the copied range back to the owner.
        slot.readPos.store(w, std::memory_order_release);
        std::cout.write(scratch, static_cast<std::streamsize>(size));
        std::cout.flush();
    }
}
