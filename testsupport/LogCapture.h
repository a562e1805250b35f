#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"
#include "StdoutCapture.h"

namespace Kovalen::Test
{

/** Gives a test a fresh logging engine with the given categories enabled and collects what it
    writes to standard output. Stop() destroys the engine (so every pending line is written) and
    returns the output; Messages() returns just the message texts of the log lines.
*/
class LogCapture
{
public:
    explicit LogCapture(std::initializer_list<std::pair<const char*, ELogLevel>> categories);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /** Ends the capture; later calls return the same text. */
    const std::string& Stop();

    /** The message texts (after the last " | ") of the captured log lines, in output order,
        optionally only those of one category. Stops the capture first.
    */
    std::vector<std::string> Messages(const std::string& category = {});

    /** True when some captured message equals text exactly. */
    bool Contains(const std::string& text, const std::string& category = {});

private:
    StdoutCapture mCapture;
    bool mStopped = false;
    std::string mOutput;
};

/** Splits text into lines without their newlines; a last line without newline is kept. */
std::vector<std::string> SplitLines(const std::string& text);

} // namespace Kovalen::Test
