#pragma once

#include <atomic>
#include <mutex>

/** A process-wide instance of T, created with T's default constructor on first use.

    getInstance() may be called from any thread: creation is serialised by mMutex and the
    pointer is published with release/acquire, so a reader that skips the lock sees either
    nothing or a fully built instance. destroyInstance() deletes the instance early (the entry
    point does so for the logging engine); a later getInstance() builds a new one. An instance
    still alive at process exit is deleted then.
*/
template <typename T>
class CSingleton
{
public:
    static T* getInstance()
    {
        // Pairs with the release store below: a non-null pointer implies a constructed object.
        if (T* instance = m_pSingleton.load(std::memory_order_acquire))
            return instance;

        std::lock_guard<std::mutex> lock(mMutex);
        static Reaper sReaper;
        T* instance = m_pSingleton.load(std::memory_order_relaxed);
        if (instance == nullptr)
        {
            instance = new T();
            m_pSingleton.store(instance, std::memory_order_release);
        }
        return instance;
    }

    /** Deletes the instance, if any, under the creation mutex. */
    static void destroyInstance()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        delete m_pSingleton.exchange(nullptr, std::memory_order_acq_rel);
    }

protected:
    CSingleton() = default;
    ~CSingleton() = default;

private:
    // Deletes an instance that nobody destroyed before static destruction.
    struct Reaper
    {
        ~Reaper() { delete m_pSingleton.exchange(nullptr, std::memory_order_acq_rel); }
    };

    static inline std::atomic<T*> m_pSingleton{nullptr};
    static inline std::mutex mMutex;
};
