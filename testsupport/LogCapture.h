#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"
#include "StdoutCapture.h"

namespace Kovalen::Test
{

/** Enables exactly the given categories of the logging engine and collects what it writes to
    standard output. Stop() empties the engine's rings (so every line logged before it is in the
    output), ends the capture, puts the previous categories back and returns the output;
    Messages() returns just the message texts of the log lines. The engine itself is kept, so
    threads that log meanwhile (workers of the code under test) never see it go away.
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
    CLog::CategoryTable mPreviousCategories;
    std::unique_ptr<StdoutCapture> mCapture;
    bool mStopped = false;
    std::string mOutput;
};

/** True when some message begins with prefix. */
bool AnyStartsWith(const std::vector<std::string>& messages, const std::string& prefix);

/** Splits text into lines without their newlines; a last line without newline is kept. */
std::vector<std::string> SplitLines(const std::string& text);

} // namespace Kovalen::Test
