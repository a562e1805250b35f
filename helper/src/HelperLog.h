#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace Kovalen::Helper
{

/** The helper's journal: one line per event on standard error, which systemd's journal keeps.

    The update library's logging engine writes to standard output, filtered by UPDATER_LOG, for an
    interactive program; a system service must report every request whatever the environment, so
    it writes its lines here instead. Any thread: each line goes out in one write call, so lines of
    different threads never interleave.
*/
class HelperLog
{
public:
    /** Writes "updater-helper: " followed by the parts, then a line end. Never fails. */
    template <typename... Parts>
    static void Line(const Parts&... parts)
    {
        std::ostringstream line;
        line << "updater-helper: ";
        (line << ... << parts);
        Write(line.str());
    }

    /** text with backslashes, double quotes and control characters (line ends included) escaped
        as \\, \" and \xHH, so that a path chosen by a client can neither split a log line or a
        reply, nor close the quotes it is shown in and fake a verdict.
    */
    static std::string OneLine(std::string_view text);

private:
    static void Write(std::string line);
};

} // namespace Kovalen::Helper
