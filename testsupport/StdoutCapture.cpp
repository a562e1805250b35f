#include "StdoutCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace Kovalen::Test
{

StdoutCapture::StdoutCapture()
{
    std::cout.flush();
    std::fflush(stdout);
    char name[] = "/tmp/updater-stdout-XXXXXX";
    mFileFd = ::mkstemp(name);
    if (mFileFd < 0)
        throw std::runtime_error("mkstemp failed");
    mPath = name;
    mSavedFd = ::dup(STDOUT_FILENO);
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
