#pragma once

#include <string>
#include <vector>

#include "Log.h"

namespace Kovalen::Test
{

/** Destroys the process's logging engine and creates a fresh one (empty table unless
    UPDATER_LOG is set), so a test starts from a known state.
*/
inline CLog& FreshLogEngine()
{
    CLog::destroyInstance();
    return *CLog::getInstance();
}

/** Splits text into lines, without their newlines; a last line without newline is kept. */
inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size())
    {
        const auto end = text.find('\n', start);
        if (end == std::string::npos)
        {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace Kovalen::Test
