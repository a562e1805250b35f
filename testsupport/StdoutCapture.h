#pragma once

#include <string>

namespace Kovalen::Test
{

/** Sends the process's standard output (file descriptor 1, so also other threads' writes) to a
    temporary file until Stop() or destruction. Not nestable.

    GoogleTest prints its assertion failures on standard output too, so those raised while a
    capture is active (on any thread) are also written to the real standard output at once:
    a failing test shows its reasons in ctest's output whatever it captured. The capture's own
    text then holds gtest's copy as well.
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
