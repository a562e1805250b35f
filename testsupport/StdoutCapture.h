#pragma once

#include <string>

namespace Kovalen::Test
{

/** Sends the process's standard output (file descriptor 1, so also other threads' writes) to a
    temporary file until Stop() or destruction. Not nestable.
*/
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    /** Restores standard output and returns everything written meanwhile. */
    std::string Stop();

private:
    int mSavedFd = -1;
    int mFileFd = -1;
    std::string mPath;
};

} // namespace Kovalen::Test
