// Start-up time of the updater's window: from the exec of the updater to the moment the X server
// maps a window named "Auto Update", measured from the X server's own notifications (a poll of the
// window list, as xdotool's --sync does it, would add up to its poll interval).
//
// Usage: startup_bench RUNS UPDATER [ARG ...]
// The updater is expected to end by itself (for instance after a failed download). For each run
// prints "run N: mapped after X ms" followed by the updater's "timing" lines, then the median.
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// A window can vanish between its notification and the question about its name.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

bool IsUpdaterWindow(Display* display, Window window)
{
    // The name is a UTF8_STRING, which XFetchName does not return: compare the bytes.
    XTextProperty name{};
    if (XGetWMName(display, window, &name) == 0 || name.value == nullptr)
        return false;
    const std::string text(reinterpret_cast<const char*>(name.value), name.nitems);
    XFree(name.value);
    return text == "Auto Update";
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: startup_bench RUNS UPDATER [ARG ...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "startup_bench: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(IgnoreXError);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);

    std::vector<double> figures;
    for (int run = 1; run <= runs; ++run)
    {
        int output[2];
        if (::pipe(output) != 0)
            return 1;
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::dup2(output[1], 1);
            ::close(output[0]);
            ::execv(argv[2], argv + 2);
            ::_exit(127);
        }
        ::close(output[1]);

        double mapped = -1;
        const int fd = ConnectionNumber(display);
        while (mapped < 0)
        {
            while (XPending(display) > 0)
            {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapNotify && IsUpdaterWindow(display, event.xmap.window))
                {
                    mapped =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                            .count();
                    break;
                }
            }
            if (mapped >= 0)
                break;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
            {
                std::fprintf(stderr, "run %d: the updater ended before its window was mapped\n", run);
                return 1;
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval timeout{0, 10000};
            ::select(fd + 1, &set, nullptr, nullptr, &timeout);
        }
        const std::string log = ReadAll(output[0]); // until the updater ends
        ::close(output[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);

        std::printf("run %d: mapped after %.1f ms\n", run, mapped);
        std::size_t from = 0;
        while (from < log.size())
        {
            std::size_t to = log.find('\n', from);
            if (to == std::string::npos)
                to = log.size();
            const std::string line = log.substr(from, to - from);
            if (line.find(" ms") != std::string::npos && line.find(" : ") != std::string::npos)
                std::printf("    %s\n", line.c_str());
            from = to + 1;
        }
        figures.push_back(mapped);
    }
    std::sort(figures.begin(), figures.end());
    const std::size_t n = figures.size();
    const double median = n % 2 == 1 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
    std::printf("median of %d runs: %.1f ms (min %.1f, max %.1f)\n", runs, median, figures.front(),
                figures.back());
    XCloseDisplay(display);
    return 0;
}
