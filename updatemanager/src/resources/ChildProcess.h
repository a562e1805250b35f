#pragma once

#include <string>
#include <vector>

namespace Kovalen::UpdateManager
{

/** Runs an external tool without a shell and waits for it.

    The arguments reach the tool exactly as given, whatever characters they hold. The child gets
    no descriptor of ours but standard input, output and error. Blocks the calling thread (any
    thread) until the tool ends.
*/
class ChildProcess
{
public:
    /** Runs arguments[0] (a full path) with the arguments and returns the status the way a shell
        call reports it: 0 for success, 256 times the exit code, the raw wait status for a tool
        ended by a signal, and 256 * 127 when the tool could not be started.
    */
    static int RunAndWait(const std::vector<std::string>& arguments);

    /** Files that take the place of our standard streams for the tool; an empty path keeps ours.
        Output files are created or truncated, readable by their owner only.
    */
    struct Streams
    {
        std::string input;
        std::string output;
        std::string error;
    };

    /** RunAndWait with the tool's standard streams connected to files; a file that cannot be
        opened counts as a tool that could not be started.
    */
    static int RunAndWait(const std::vector<std::string>& arguments, const Streams& streams);

    /** The arguments for log lines: each written the way a path is in a log line (in double
        quotes, with "&" before every double quote and ampersand inside), joined with single
        spaces, so that where an argument begins and ends shows whatever it holds.
    */
    static std::string CommandText(const std::vector<std::string>& arguments);
};

} // namespace Kovalen::UpdateManager
