/*
 * Turns any text into one printable line and writes finished lines to standard error.
 */
#include "HelperLog.h"

#include <errno.h>
#include <unistd.h>

namespace Kovalen::Helper
{

// For example a"b followed by a line end becomes a\"b\x0a. Bytes from 0x80 up pass unchanged, so
// UTF-8 text stays readable.
std::string HelperLog::OneLine(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"')
        {
            result.push_back('\\');
            result.push_back(c);
        }
        else if (byte < 0x20 || byte == 0x7F)
        {
            result += "\\x";
            result.push_back(kHex[byte >> 4]);
            result.push_back(kHex[byte & 0xF]);
        }
        else
        {
            result.push_back(c);
        }
    }
    return result;
}

// Keeps writing after a partial write and retries after EINTR. On any other failure it gives up
// quietly.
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
