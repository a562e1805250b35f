#include "HelperLog.h"

#include <errno.h>
#include <unistd.h>

namespace Kovalen::Helper
{

std::string HelperLog::OneLine(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return result;
}

void HelperLog::Write(std::string line)
{
    line.push_back('\n');
    std::size_t written = 0;
    while (written < line.size())
    {
        const ssize_t count = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return; // nowhere left to report to
        written += static_cast<std::size_t>(count);
    }
}

} // namespace Kovalen::Helper
