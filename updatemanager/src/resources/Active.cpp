/*
 * createActive starts the worker on Run; Send queues jobs that Run takes and calls in turn; the
 * destructor queues DoDone last, so Run's loop ends and the join returns.
 */
#include "Active.h"

#include "Log.h"

namespace Kovalen::UpdateManager
{

ActiveDownloader::ActiveDownloader(const std::string& name) : mName(name)
{
}

std::unique_ptr<ActiveDownloader> ActiveDownloader::createActive(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> active(new ActiveDownloader(name));
    active->mWorker = std::thread(&ActiveDownloader::Run, active.get());
    return active;
}

ActiveDownloader::~ActiveDownloader()
{
    // Queued rather than set here, since mDone belongs to the worker; jobs sent earlier still run
    // first.
    Send([this] { DoDone(); });
    mWorker.join();
}

void ActiveDownloader::Send(Job job)
{
    mJobs.Push(std::move(job));
}

void ActiveDownloader::Run()
{
    buildLog("download", ELogLevel::Debug, "ActiveDownloader Start Thread", mName);
    while (!mDone)
    {
        Job job;
        mJobs.WaitAndPop(job);
        if (job)
            job();
    }
    buildLog("download", ELogLevel::Debug, "ActiveDownloader Exit Thread", mName);
}

void ActiveDownloader::DoDone()
{
    mDone = true;
}

} // namespace Kovalen::UpdateManager
