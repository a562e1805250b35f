#include "StdoutCapture.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Kovalen::Test
{

namespace
{

// The real standard output while a capture runs, else -1. The mutex keeps a report from
// writing to the descriptor while Stop() closes it.
std::mutex sRealStdoutMutex;
int sRealStdout = -1;

void WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// gtest's printer writes each failure to standard output, which a capture sends to its file.
// This listener writes the same report to the real standard output meanwhile. It does not
// depend on its place among the listeners, so it also works when a flag replaced the printer.
class CapturedFailureEcho : public ::testing::EmptyTestEventListener
{
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.type() == ::testing::TestPartResult::kSuccess)
            return;
        std::string text = result.file_name() != nullptr ? result.file_name() : "unknown file";
        if (result.line_number() >= 0)
            text += ":" + std::to_string(result.line_number());
        text += result.skipped() ? ": Skipped\n" : ": Failure\n";
        text += result.message();
        text += "\n";

        std::lock_guard<std::mutex> lock(sRealStdoutMutex);
        if (sRealStdout >= 0)
            WriteAll(sRealStdout, text);
    }
};

// Installed before main, while only one thread runs: the listener list is not guarded.
bool sEchoInstalled = []
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new CapturedFailureEcho);
    return true;
}();

} // namespace

StdoutCapture::StdoutCapture()
{
    (void)sEchoInstalled;
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/updater-stdout-XXXXXX";
    mFileFd = ::mkstemp(name);
    if (mFileFd < 0)
        throw std::runtime_error("mkstemp failed");
    mPath = name;
    mSavedFd = ::dup(STDOUT_FILENO);
    {
        std::lock_guard<std::mutex> lock(sRealStdoutMutex);
        sRealStdout = mSavedFd;
    }
    ::dup2(mFileFd, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    if (mSavedFd >= 0)
        Stop();
}

std::string StdoutCapture::Stop()
{
    if (mSavedFd < 0)
        return {};
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(mSavedFd, STDOUT_FILENO);
    {
        std::lock_guard<std::mutex> lock(sRealStdoutMutex);
        sRealStdout = -1;
    }
    ::close(mSavedFd);
    mSavedFd = -1;

    std::string text;
    ::lseek(mFileFd, 0, SEEK_SET);
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::read(mFileFd, buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(mFileFd);
    ::unlink(mPath.c_str());
    return text;
}

} // namespace Kovalen::Test
