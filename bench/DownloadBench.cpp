// One download with verification through DownloaderBackgrounder, as the updater does it.
// Usage: download_bench URL FILE MD5. Prints the wall time, the verdict and the peak resident memory.
#include <boost/filesystem/operations.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Downloader.h"

int main(int argc, char** argv)
{
    using namespace Kovalen::UpdateManager;
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s URL FILE MD5\n", argv[0]);
        return 2;
    }
    DownloaderBackgrounder::Data request;
    request.url = argv[1];
    request.file = argv[2];
    request.checksum = argv[3];
    boost::system::error_code error;
    boost::filesystem::remove(request.file, error);

    const auto start = std::chrono::steady_clock::now();
    DownloadState state = kDownloadIdle;
    {
        DownloaderBackgrounder downloader("bench");
        downloader.StartDownload(request);
        // The updater polls on a 50 ms timer; a finer poll keeps the measurement honest.
        while (!downloader.HasStopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = downloader.mDownloadState;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds %.3f state %d maxrss_kib %ld\n", seconds, static_cast<int>(state), usage.ru_maxrss);
    return state == kDownloadComplete ? 0 : 1;
}
