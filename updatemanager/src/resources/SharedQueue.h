#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace Kovalen::UpdateManager
{

/** A blocking first-in first-out queue shared between threads.

    Any thread may call any operation; each takes the queue's own mutex for its duration only.
    WaitAndPop blocks until an element is there. Nothing fails beyond the element type's own
    exceptions (and std::bad_alloc).
*/
template <typename T>
class SharedQueue
{
public:
    SharedQueue() = default;
    SharedQueue(const SharedQueue&) = delete;
    SharedQueue& operator=(const SharedQueue&) = delete;

    void Push(T value)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.push_back(std::move(value));
        }
        mCondition.notify_one();
    }

    /** Blocks until the queue holds an element, then moves the front one into out. */
    void WaitAndPop(T& out)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mItems.empty(); });
        out = std::move(mItems.front());
        mItems.pop_front();
    }

    bool Empty() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.empty();
    }

    /** Removes the front element, if there is one. */
    void Pop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mItems.empty())
            mItems.pop_front();
    }

private:
    std::deque<T> mItems;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
};

} // namespace Kovalen::UpdateManager
