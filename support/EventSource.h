#pragma once

#include <set>

namespace Kovalen
{

/** Receives events of type T from an EventSource it registered with. */
template <typename T>
class IEventListener
{
public:
    virtual ~IEventListener() = default;
    virtual void notify(const T& event) = 0;
};

/** Synchronous observer list. It does not own its listeners, takes no lock, and must be used
    from one thread; a listener removes itself before it is destroyed.
*/
template <typename T>
class EventSource
{
public:
    virtual ~EventSource() = default;

    void AddListener(IEventListener<T>* listener) { mListeners.insert(listener); }

    void RemoveListener(IEventListener<T>* listener) { mListeners.erase(listener); }

    /** Calls every listener, in ascending address order, on the calling thread. */
    void Notify(const T& event)
    {
        // A listener may remove itself while being notified: iterate over a snapshot.
        const std::set<IEventListener<T>*> listeners = mListeners;
        for (IEventListener<T>* listener : listeners)
        {
            if (listener != nullptr && mListeners.count(listener) != 0)
                listener->notify(event);
        }
    }

private:
    std::set<IEventListener<T>*> mListeners;
};

} // namespace Kovalen
