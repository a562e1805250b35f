/*
 * Formats log lines and keeps the category table that decides which of them are written. buildLog
 * streams its parts into a per-thread stream from AcquireStream. WriteLine then puts the elapsed
 * time, thread id, category and level in front of that text in a per-thread string and hands it to
 * the ring buffers, and ReleaseStream resets the stream for the next line. The table starts from
 * UPDATER_LOG. Each change copies the current snapshot under mTableMutex and publishes a new
 * immutable one through an atomic pointer, so lookups take no lock.
 */
#include "Log.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>

#include "stlutils.h"

// The order must match ELogLevel's values 0 to 6: FormatLine indexes this array with the level,
// and ParseLogLevel turns an index back into a level.
const char* const DicoLog[7] = {"debug", "info", "notice", "warning", "error", "except", "assert"};

namespace
{
// Every category this system logs in; "*=LEVEL" in UPDATER_LOG sets them all.
const char* const kSystemCategories[] = {"update_manager", "web", "download", "install", "timing"};

// Appends to a std::string it does not own, so a thread's buffer keeps its capacity.
class StringAppendBuf : public std::streambuf
{
public:
    std::string text;

protected:
    // No put area is ever set, so each single character the stream writes arrives here.
    int_type overflow(int_type ch) override
    {
        if (!traits_type::eq_int_type(ch, traits_type::eof()))
            text.push_back(traits_type::to_char_type(ch));
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        text.append(data, static_cast<std::size_t>(count));
        return count;
    }
};

// Members initialise in declaration order, so stream is built on an existing buffer and
// defaultFlags records a new stream's flags for ReleaseStream to restore.
struct ThreadStream
{
    StringAppendBuf buffer;
    std::ostream stream{&buffer};
    std::ios_base::fmtflags defaultFlags = stream.flags();
};

// One stream per nesting depth (a part whose output operator logs gets the next one).
thread_local std::vector<std::unique_ptr<ThreadStream>> tStreams;
// Index of the next free entry of tStreams; AcquireStream raises it and ReleaseStream lowers it,
// so acquire and release calls must nest.
thread_local std::size_t tStreamDepth = 0;
thread_local std::string tLine;
thread_local char tThreadId[32] = {0};
thread_local std::size_t tThreadIdLength = 0;

std::string_view ThreadIdText()
{
    // Zero means not formatted yet, so a failed snprintf is simply retried on the next call.
    if (tThreadIdLength == 0)
    {
        const int n =
            std::snprintf(tThreadId, sizeof tThreadId, "0x%lx", static_cast<unsigned long>(pthread_self()));
        tThreadIdLength = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return {tThreadId, tThreadIdLength};
}

// Pads but never cuts: a 30-character category is appended whole and widens its column.
void AppendPadded(std::string& line, std::string_view text, std::size_t width)
{
    line.append(text);
    if (text.size() < width)
        line.append(width - text.size(), ' ');
}

void FormatLine(std::string& line, std::int64_t milliseconds, std::string_view category, ELogLevel level,
                std::string_view text)
{
    char number[24];
    const auto result = std::to_chars(number, number + sizeof number, milliseconds);
    line.clear();
    line.append("[LOG] ");
    AppendPadded(line, std::string_view(number, static_cast<std::size_t>(result.ptr - number)), 6);
    line.append(" | ");
    AppendPadded(line, ThreadIdText(), 5);
    line.append(" | ");
    AppendPadded(line, category, 15);
    line.append(" | ");
    AppendPadded(line, DicoLog[static_cast<int>(level)], 6);
    line.append(" | ");
    line.append(text);
    line.push_back('\n');
}

// Reads UPDATER_LOG; a malformed entry is reported once on standard error and skipped.
CLog::CategoryTable TableFromEnvironment()
{
    CLog::CategoryTable table;
    const char* value = std::getenv("UPDATER_LOG");
    if (value == nullptr)
        return table;

    std::vector<std::string> entries;
    Kovalen::stlutils::tokenize(value, entries, ",");
    for (const std::string& entry : entries)
    {
        const std::size_t equals = entry.find('=');
        const std::string category = equals == std::string::npos ? entry : entry.substr(0, equals);
        const std::optional<ELogLevel> level =
            equals == std::string::npos ? std::nullopt
                                        : ParseLogLevel(std::string_view(entry).substr(equals + 1));
        if (category.empty() || !level)
        {
            std::cerr << "UPDATER_LOG: ignoring malformed entry \"" << entry
                      << "\" (expected category=level, level one of debug, info, notice, warning, error, "
                         "except, assert)"
                      << std::endl;
            continue;
        }
        // Entries apply in order: with "*=warning,web=debug" web ends at debug, with
        // "web=debug,*=warning" at warning.
        if (category == "*")
        {
            for (const char* name : kSystemCategories)
                table[name] = *level;
        }
        else
        {
            table[category] = *level;
        }
    }
    return table;
}
} // namespace

std::optional<ELogLevel> ParseLogLevel(std::string_view text)
{
    for (int i = 0; i < 7; ++i)
    {
        if (text == DicoLog[i])
            return static_cast<ELogLevel>(i);
    }
    return std::nullopt;
}

CLog::CLog() : mCategoryLevels(nullptr)
{
    // GetCategoryLevel dereferences the pointer without a null check, so a table must be published
    // before anything can log; getInstance hands out the engine only after this constructor
    // returns.
    ReplaceTable(TableFromEnvironment());
    WriteLineOut("#### Log engine initialization.");
    mStartTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    StartWorkingThread();
}

CLog::~CLog()
{
    // Stopping first makes the final pass print every pending line before the destruction line;
    // the base destructor's own stop then finds no writer running and returns at once.
    StopWorkingThread();
    WriteLineOut("#### Log engine destruction.");
}

std::optional<ELogLevel> CLog::GetCategoryLevel(std::string_view category) const
{
    // Pairs with the release in ReplaceTable: the snapshot is complete before it is seen.
    const CategoryTable* table = mCategoryLevels.load(std::memory_order_acquire);
    const auto found = table->find(category);
    if (found == table->end())
        return std::nullopt;
    return found->second;
}

void CLog::SetCategoryLevel(const std::string& category, ELogLevel level)
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    // Relaxed is enough because only holders of mTableMutex store the pointer; the mutex also
    // keeps two concurrent setters from each copying the same old table and losing one change.
    CategoryTable table = *mCategoryLevels.load(std::memory_order_relaxed);
    table[category] = level;
    ReplaceTable(std::move(table));
}

void CLog::RemoveCategory(const std::string& category)
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    CategoryTable table = *mCategoryLevels.load(std::memory_order_relaxed);
    table.erase(category);
    ReplaceTable(std::move(table));
}

CLog::CategoryTable CLog::GetCategoryLevels() const
{
    return *mCategoryLevels.load(std::memory_order_acquire);
}

void CLog::SetCategoryLevels(CategoryTable table)
{
    std::lock_guard<std::mutex> lock(mTableMutex);
    ReplaceTable(std::move(table));
}

void CLog::ReplaceTable(CategoryTable table)
{
    // Readers may still hold an older snapshot, so none is freed before the engine.
    mTables.push_back(std::make_unique<const CategoryTable>(std::move(table)));
    mCategoryLevels.store(mTables.back().get(), std::memory_order_release);
}

std::int64_t CLog::ElapsedMilliseconds() const
{
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return (now - mStartTime).count() / 1000;
}

std::string CLog::getLogMsg(const char* category, ELogLevel level,
                            const std::ostringstream& messageStream) const
{
    std::string line;
    FormatLine(line, ElapsedMilliseconds(), category, level, messageStream.str());
    return line;
}

void CLog::WriteLine(std::string_view category, ELogLevel level, std::string_view text)
{
    std::string& line = tLine;
    FormatLine(line, ElapsedMilliseconds(), category, level, text);
    // A line over 9,999 bytes loses its tail, newline included.
    WriteDataInBuffer(line.data(), std::min(line.size(), kMaxWriteLength));
}

namespace Kovalen::LogDetail
{
std::ostream& AcquireStream()
{
    // A stream is created only the first time this depth is reached; unique_ptr keeps each stream
    // at a fixed address when the vector grows, so an outer caller's reference stays valid while a
    // nested one is added.
    if (tStreams.size() <= tStreamDepth)
        tStreams.push_back(std::make_unique<ThreadStream>());
    return tStreams[tStreamDepth++]->stream;
}

std::string_view StreamText(std::ostream& stream)
{
    return static_cast<StringAppendBuf*>(stream.rdbuf())->text;
}

void ReleaseStream(std::ostream& /*stream*/)
{
    ThreadStream& current = *tStreams[--tStreamDepth];
    // Undo whatever manipulators the parts applied, so the next line starts from defaults.
    current.stream.clear();
    current.stream.flags(current.defaultFlags);
    current.stream.fill(' ');
    current.stream.width(0);
    current.stream.precision(6);
    current.buffer.text.clear();
    // Shrinking above 64 KiB keeps one huge line from holding its memory for the rest of the
    // thread's life.
    if (current.buffer.text.capacity() > std::size_t{64} * 1024)
        current.buffer.text.shrink_to_fit();
}
} // namespace Kovalen::LogDetail
