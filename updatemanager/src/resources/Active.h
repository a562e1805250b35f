#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "SharedQueue.h"

namespace Kovalen::UpdateManager
{

/** An active object: one worker thread that runs the jobs sent to it, one at a time, in order.

    Owned by a DownloaderBackgrounder. Any thread may Send; jobs run on the worker thread and must
    handle their own failures (an exception leaving a job ends the process). The destructor runs every
    job already sent, then joins the worker.
*/
class ActiveDownloader
{
public:
    using Job = std::function<void()>;

    /** Creates the object and starts its worker. Throws std::system_error when no thread can start. */
    static std::unique_ptr<ActiveDownloader> createActive(const std::string& name);

    virtual ~ActiveDownloader();

    ActiveDownloader(const ActiveDownloader&) = delete;
    ActiveDownloader& operator=(const ActiveDownloader&) = delete;

    void Send(Job job);

private:
    explicit ActiveDownloader(const std::string& name);

    void Run();
    void DoDone();

    std::string mName;
    SharedQueue<Job> mJobs;
    std::thread mWorker;
    bool mDone = false; // worker thread only
};

} // namespace Kovalen::UpdateManager
