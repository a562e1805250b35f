#pragma once

#include <string>
#include <string_view>

namespace Kovalen::Helper
{

/** The one command the helper accepts, as the updater writes it:
    "run /usr/sbin/installer -verboseR -target / -pkg PATH", where PATH is either a bare word of
    [A-Za-z0-9_@%+=:,./-] or one POSIX single-quoted word in which a quote is written '\''.

    Nothing here is ever handed to a shell: the path is taken apart by these rules alone, so any
    other spelling (extra words, double quotes, backslashes outside the '\'' form, a second word)
    is refused instead of being interpreted. A plain value; any thread.
*/
class InstallRequest
{
public:
    static constexpr std::string_view kCommandPrefix = "run /usr/sbin/installer -verboseR -target / -pkg ";

    /** The package path of a well-formed command. False, with error set to one line that says
        what is wrong, for anything else (path unchanged).
    */
    static bool Parse(std::string_view message, std::string& path, std::string& error);

private:
    static bool ParseQuoted(std::string_view word, std::string& path);
};

} // namespace Kovalen::Helper
