// One download with verification through DownloaderBackgrounder, as the updater does it.
// Usage: download_bench URL FILE MD5 [--chunked HREF HEADER_SIZE HEADER_SHA256 CACHE_DIR IMAGE_SIZE].
// With --chunked the release's chunked form is used, seeded from CACHE_DIR as the updater's cache
// folder. Prints the wall time, the verdict and the peak resident memory.
#include <boost/filesystem/operations.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Downloader.h"

int main(int argc, char** argv)
{
    using namespace Kovalen::UpdateManager;
    const bool chunked = argc == 10 && std::strcmp(argv[4], "--chunked") == 0;
    if (argc != 4 && !chunked)
    {
        std::fprintf(stderr, "usage: %s URL FILE MD5 [--chunked HREF HEADER_SIZE HEADER_SHA256 CACHE_DIR IMAGE_SIZE]\n",
                     argv[0]);
        return 2;
    }
    DownloaderBackgrounder::Data request;
    request.url = argv[1];
    request.file = argv[2];
    request.checksum = argv[3];
    if (chunked)
    {
        try
        {
            request.chunked.href = argv[5];
            request.chunked.headerSize = std::stoull(argv[6]);
            request.chunked.headerSha256 = argv[7];
            request.chunkCache = argv[8];
            request.expectedSize = std::stoll(argv[9]);
        }
        catch (const std::exception&)
        {
            std::fprintf(stderr, "HEADER_SIZE and IMAGE_SIZE are numbers\n");
            return 2;
        }
    }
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
