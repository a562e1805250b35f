#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "LogBuffers.h"
#include "Singleton.h"

/** Severity of a log message; the value indexes DicoLog. */
enum class ELogLevel
{
    Debug = 0,
    Info = 1,
    Notice = 2,
    Warning = 3,
    Error = 4,
    Except = 5,
    Assert = 6
};

/** The level texts written in log lines, indexed by ELogLevel. */
extern const char* const DicoLog[7];

/** Parses a level text ("debug" .. "assert"); nothing for any other text. */
std::optional<ELogLevel> ParseLogLevel(std::string_view text);

/** The process-wide logging engine.

    Any thread may log (buildLog): the line is formatted on the calling thread and copied into
    that thread's ring without a lock or I/O; the writer thread of CLogBuffers prints it within
    about 200 ms. A message is kept only when its category is in the table with a minimum level
    at or below the message's level. The table is filled from UPDATER_LOG at creation
    (for example "update_manager=debug,web=info", "*=LEVEL" for every category of the system)
    and by SetCategoryLevel; it is published as an immutable snapshot, so lookups take no lock.
*/
class CLog : public CSingleton<CLog>, public CLogBuffers
{
public:
    using CategoryTable = std::map<std::string, ELogLevel, std::less<>>;

    CLog();
    ~CLog() override;

    /** Minimum level of a category; nothing when the category is not in the table. */
    std::optional<ELogLevel> GetCategoryLevel(std::string_view category) const;

    /** Adds or changes a category's minimum level. Safe while other threads log. */
    void SetCategoryLevel(const std::string& category, ELogLevel level);

    /** Removes a category from the table, so its messages are dropped. */
    void RemoveCategory(const std::string& category);

    /** The whole table, and its replacement in one step. Safe while other threads log. */
    CategoryTable GetCategoryLevels() const;
    void SetCategoryLevels(CategoryTable table);

    /** True when a message of this category and level would be written. */
    bool IsEnabled(std::string_view category, ELogLevel level) const
    {
        const std::optional<ELogLevel> minimum = GetCategoryLevel(category);
        return minimum && level >= *minimum;
    }

    /** The complete log line for the text held by the stream: time, thread, category, level. */
    std::string getLogMsg(const char* category, ELogLevel level,
                          const std::ostringstream& messageStream) const;

    /** Formats the header and text and hands the line, cut to 9,999 bytes, to the calling
        thread's ring. Used by buildLog after its filter.
    */
    void WriteLine(std::string_view category, ELogLevel level, std::string_view text);

    /** Milliseconds since the engine was created. */
    std::int64_t ElapsedMilliseconds() const;

private:
    void ReplaceTable(CategoryTable table);

    std::atomic<const CategoryTable*> mCategoryLevels;
    std::mutex mTableMutex;                                    // serialises writers of mCategoryLevels
    std::vector<std::unique_ptr<const CategoryTable>> mTables; // every snapshot, freed with the engine
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds> mStartTime;
};

namespace Kovalen::LogDetail
{
/** A per-thread stream that keeps its buffer between calls, so formatting a line allocates
    nothing in the steady state; ReleaseStream resets it for the next line.
*/
std::ostream& AcquireStream();
std::string_view StreamText(std::ostream& stream);
void ReleaseStream(std::ostream& stream);
} // namespace Kovalen::LogDetail

/** Writes one log line made of parts (streamed one after another, without separators) when the
    category's minimum level allows it. Never reports failure and never waits for output.
*/
template <typename... Parts>
void buildLog(const char* category, ELogLevel level, const Parts&... parts)
{
    CLog& log = *CLog::getInstance();
    if (!log.IsEnabled(category, level))
        return;

    std::ostream& stream = Kovalen::LogDetail::AcquireStream();
    (stream << ... << parts);
    log.WriteLine(category, level, Kovalen::LogDetail::StreamText(stream));
    Kovalen::LogDetail::ReleaseStream(stream);
}
