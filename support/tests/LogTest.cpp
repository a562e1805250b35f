/*
 * Tests the logging engine end to end by capturing standard output, keeping the lines that start
 * with "[LOG] " and splitting them with a regular expression into time, thread, category, level
 * and message columns. Most tests build a fresh engine, set category levels, log, and then destroy
 * the engine so its final pass drains every ring before the capture stops. The fixture clears
 * UPDATER_LOG around each test and destroys any engine left over. The LogBuffersTest cases drive
 * CLogBuffers directly to control exact ring positions.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "DyLib.h"
#include "LogTestUtil.h"
#include "StdoutCapture.h"

using Kovalen::Test::FreshLogEngine;
using Kovalen::Test::SplitLines;
using Kovalen::Test::StdoutCapture;

namespace
{
// Each captured group keeps its padding, so tests can check column widths; the last group takes
// the rest of the line, " | " sequences included.
const std::regex kLinePattern(R"(^\[LOG\] (\d+ *) \| (0x[0-9a-f]+ *) \| (\S+ *) \| ([a-z]+ *) \| (.*)$)");

struct ParsedLine
{
    std::string time, thread, category, level, message;
};

bool Parse(const std::string& line, ParsedLine& parsed)
{
    std::smatch match;
    if (!std::regex_match(line, match, kLinePattern))
        return false;
    parsed = {match[1], match[2], match[3], match[4], match[5]};
    return true;
}

// Keeps only formatted lines, dropping the engine's own lines such as "LOG - START THREAD".
std::vector<std::string> LogLines(const std::string& output)
{
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(output))
    {
        if (line.rfind("[LOG] ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

class LogTest : public ::testing::Test
{
protected:
    // Unsetting the variable keeps a value from the shell or an earlier test from filling a new
    // engine's table.
    void SetUp() override { ::unsetenv("UPDATER_LOG"); }
    void TearDown() override
    {
        ::unsetenv("UPDATER_LOG");
        CLog::destroyInstance();
    }
};
} // namespace

TEST_F(LogTest, EmptyTableWritesOnlyTheEngineLines)
{
    CLog::destroyInstance(); // an engine left by an earlier test closes outside the capture
    StdoutCapture capture;
    FreshLogEngine();
    // With UPDATER_LOG unset the table is empty, so even an assert is dropped and only the
    // engine's own lines appear.
    buildLog("update_manager", ELogLevel::Assert, "dropped");
    CLog::destroyInstance();
    const std::string path = Kovalen::GetDyLibFullPath();

    // The first two lines come from the constructor; the stop request, flush line and destruction
    // line come from the CLog destructor, whose base-class stop then writes nothing.
    EXPECT_EQ(SplitLines(capture.Stop()),
              (std::vector<std::string>{"#### Log engine initialization.", "LOG - START THREAD " + path,
                                        "LOG - STOP THREAD asked " + path, "LOG FLUSH DONE " + path,
                                        "#### Log engine destruction."}));
}

TEST_F(LogTest, LineHasPaddedColumnsAndJoinsPartsWithoutSeparators)
{
    StdoutCapture capture;
    CLog& log = FreshLogEngine();
    log.SetCategoryLevel("update_manager", ELogLevel::Info);
    log.SetCategoryLevel("a_category_longer_than_fifteen", ELogLevel::Debug);
    // Parts are streamed back to back: " Product ", "sku1", " size ", 42, ' ' and 'x' give "
    // Product sku1 size 42 x".
    buildLog("update_manager", ELogLevel::Info, " Product ", std::string("sku1"), " size ", 42, ' ', 'x');
    buildLog("a_category_longer_than_fifteen", ELogLevel::Warning, "wide");
    buildLog("update_manager", ELogLevel::Notice, std::hex, 255, " then ", 255);
    buildLog("update_manager", ELogLevel::Notice, 255);
    CLog::destroyInstance();

    const std::vector<std::string> lines = LogLines(capture.Stop());
    ASSERT_EQ(lines.size(), 4u);
    ParsedLine parsed;
    ASSERT_TRUE(Parse(lines[0], parsed)) << lines[0];
    // The time column is padded to six characters, and a run this short stays below a seven-digit
    // count.
    EXPECT_EQ(parsed.time.size(), 6u);
    EXPECT_GE(parsed.thread.size(), 5u);
    EXPECT_EQ(parsed.category, "update_manager ");
    EXPECT_EQ(parsed.level, "info  ");
    EXPECT_EQ(parsed.message, " Product sku1 size 42 x");

    ASSERT_TRUE(Parse(lines[1], parsed)) << lines[1];
    // Text wider than its column is kept whole and unpadded: the 30-character category and the
    // seven-letter "warning".
    EXPECT_EQ(parsed.category, "a_category_longer_than_fifteen");
    EXPECT_EQ(parsed.level, "warning");

    // Manipulators of one line do not leak into the next.
    ASSERT_TRUE(Parse(lines[2], parsed));
    // std::hex stays in effect for the rest of its own line, turning both values into "ff";
    // ReleaseStream restores the flags, so the next line prints 255 in decimal.
    EXPECT_EQ(parsed.message, "ff then ff");
    ASSERT_TRUE(Parse(lines[3], parsed));
    EXPECT_EQ(parsed.message, "255");
}

TEST_F(LogTest, PathsAreQuotedWithAmpersandEscapes)
{
    StdoutCapture capture;
    FreshLogEngine().SetCategoryLevel("install", ELogLevel::Debug);
    buildLog("install", ELogLevel::Debug, " Mount ", boost::filesystem::path("/tmp/a \"b\" & c.dmg"));
    CLog::destroyInstance();

    const std::vector<std::string> lines = LogLines(capture.Stop());
    ASSERT_EQ(lines.size(), 1u);
    // boost::filesystem::path streams as a quoted string with & as its escape character, so each
    // quote and ampersand inside gains a leading &.
    EXPECT_NE(lines[0].find("|  Mount \"/tmp/a &\"b&\" && c.dmg\""), std::string::npos) << lines[0];
}

TEST_F(LogTest, CategoryMinimumLevelFilters)
{
    StdoutCapture capture;
    CLog& log = FreshLogEngine();
    // With a minimum of warning, info is dropped while warning and error pass; install has no
    // entry, and after RemoveCategory neither has web.
    log.SetCategoryLevel("web", ELogLevel::Warning);
    buildLog("web", ELogLevel::Info, "web info");
    buildLog("web", ELogLevel::Error, "web error");
    buildLog("web", ELogLevel::Warning, "web warning");
    buildLog("install", ELogLevel::Assert, "install assert");
    log.RemoveCategory("web");
    buildLog("web", ELogLevel::Error, "after removal");
    CLog::destroyInstance();

    std::vector<std::string> messages;
    for (const std::string& line : LogLines(capture.Stop()))
    {
        ParsedLine parsed;
        ASSERT_TRUE(Parse(line, parsed));
        messages.push_back(parsed.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"web error", "web warning"}));
}

TEST_F(LogTest, TableComesFromEnvironmentAndSkipsMalformedEntries)
{
    ::setenv("UPDATER_LOG", "update_manager=debug,bogus,web=loud,=info,timing=notice,install=error", 1);
    ::testing::internal::CaptureStderr();
    CLog& log = FreshLogEngine();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log.GetCategoryLevel("update_manager"), ELogLevel::Debug);
    EXPECT_EQ(log.GetCategoryLevel("timing"), ELogLevel::Notice);
    EXPECT_EQ(log.GetCategoryLevel("install"), ELogLevel::Error);
    EXPECT_FALSE(log.GetCategoryLevel("web"));
    EXPECT_FALSE(log.GetCategoryLevel("bogus"));
    // Three entries are malformed, each giving one line on standard error: "bogus" has no '=',
    // "web=loud" has an unknown level, and "=info" has an empty category.
    EXPECT_EQ(SplitLines(errors).size(), 3u) << errors;
    EXPECT_NE(errors.find("\"bogus\""), std::string::npos);
    EXPECT_NE(errors.find("\"web=loud\""), std::string::npos);

    ::setenv("UPDATER_LOG", "*=warning,web=debug", 1);
    // The "*" entry sets all five system categories to warning, and the later "web=debug" then
    // overrides web.
    CLog& second = FreshLogEngine();
    for (const char* category : {"update_manager", "download", "install", "timing"})
        EXPECT_EQ(second.GetCategoryLevel(category), ELogLevel::Warning) << category;
    EXPECT_EQ(second.GetCategoryLevel("web"), ELogLevel::Debug);
}

TEST_F(LogTest, TimeColumnCountsFromEngineCreation)
{
    // The wait before the engine exists is longer than the one after, so a clock that counted
    // from the start of the process (or of the test) would overshoot the upper bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StdoutCapture capture;
    CLog& log = FreshLogEngine();
    log.SetCategoryLevel("timing", ELogLevel::Debug);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    buildLog("timing", ELogLevel::Debug, "tick");
    CLog::destroyInstance();

    const std::vector<std::string> lines = LogLines(capture.Stop());
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine parsed;
    ASSERT_TRUE(Parse(lines[0], parsed));
    const long milliseconds = std::stol(parsed.time);
    // At least the 120 ms slept after creation, and below the 500 ms slept before it.
    EXPECT_GE(milliseconds, 120);
    EXPECT_LT(milliseconds, 500);
}

TEST_F(LogTest, LongLineIsCutTo9999BytesWithoutNewline)
{
    StdoutCapture capture;
    FreshLogEngine().SetCategoryLevel("web", ELogLevel::Debug);
    // 12,000 bytes of text plus the header exceed the 9,999 bytes a single write keeps.
    buildLog("web", ELogLevel::Debug, std::string(12000, 'x'));
    CLog::destroyInstance();
    const std::string output = capture.Stop();

    const auto start = output.find("[LOG] ");
    ASSERT_NE(start, std::string::npos);
    const auto end = output.find("LOG FLUSH DONE", start);
    ASSERT_NE(end, std::string::npos);
    // The cut line has lost its newline, so the flush line is expected straight after its last
    // 'x'.
    const std::string line = output.substr(start, end - start);
    EXPECT_EQ(line.size(), 9999u);
    EXPECT_EQ(line.back(), 'x');
}

TEST_F(LogTest, StopWritesEveryPendingLineBeforeFlushDone)
{
    StdoutCapture capture;
    CLog& log = FreshLogEngine();
    log.SetCategoryLevel("download", ELogLevel::Debug);
    for (int i = 0; i < 50; ++i)
        buildLog("download", ELogLevel::Debug, "pending ", i);
    // StopWorkingThread blocks until the final pass has printed every ring's pending bytes, and
    // that pass comes before the flush line.
    log.StopWorkingThread();
    const std::string output = capture.Stop();

    const auto flushed = output.find("LOG FLUSH DONE ");
    ASSERT_NE(flushed, std::string::npos);
    EXPECT_EQ(LogLines(output.substr(0, flushed)).size(), 50u);
}

TEST_F(LogTest, WriteAfterStopStartsANewWriter)
{
    StdoutCapture capture;
    CLog& log = FreshLogEngine();
    log.SetCategoryLevel("download", ELogLevel::Debug);
    log.StopWorkingThread();
    // WriteDataInBuffer starts a writer whenever none runs, so this line brings a second start
    // line and is printed by the destructor's stop.
    buildLog("download", ELogLevel::Debug, "late line");
    CLog::destroyInstance();
    const std::string output = capture.Stop();

    EXPECT_NE(output.find("late line"), std::string::npos);
    std::size_t starts = 0;
    for (auto pos = output.find("LOG - START THREAD"); pos != std::string::npos;
         pos = output.find("LOG - START THREAD", pos + 1))
        ++starts;
    EXPECT_EQ(starts, 2u);
}

TEST_F(LogTest, OverrunIsReported)
{
    StdoutCapture capture;
    FreshLogEngine().SetCategoryLevel("web", ELogLevel::Debug);
    const std::string chunk(900, 'o');
    // Forty lines of more than 900 bytes each exceed the 10,000-byte ring several times over.
    // Unless the writer drains between them, a write overtakes the reader and goes straight out
    // behind the warning prefix, followed by the line's own "[LOG] ".
    for (int i = 0; i < 40; ++i)
        buildLog("web", ELogLevel::Debug, chunk);
    CLog::destroyInstance();
    EXPECT_NE(capture.Stop().find(" [WRITE] Writing too fast, no time to read ! Msg: [LOG] "),
              std::string::npos);
}

TEST_F(LogTest, TwentyFirstThreadWritesDirectlyAfterWarning)
{
    StdoutCapture capture;
    FreshLogEngine().SetCategoryLevel("install", ELogLevel::Debug);
    // All threads stay alive until the last has logged: a finished thread's id may be reused.
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    // The turn counter makes the threads log one after another, so thread 20 is the last to ask
    // for a ring and is expected to find none.
    for (int i = 0; i < 21; ++i)
    {
        threads.emplace_back(
            [i, &turn]
            {
                while (turn.load() != i)
                    std::this_thread::yield();
                buildLog("install", ELogLevel::Debug, "thread ", i);
                turn.store(i + 1);
                while (turn.load() != 21)
                    std::this_thread::yield();
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    CLog::destroyInstance();
    const std::string output = capture.Stop();

    const std::string warning = "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n";
    const auto at = output.find(warning);
    ASSERT_NE(at, std::string::npos);
    // The warning appears once, for the single thread left without a ring.
    EXPECT_EQ(output.find(warning, at + 1), std::string::npos);
    ParsedLine parsed;
    const std::string direct = SplitLines(output.substr(at + warning.size())).front();
    ASSERT_TRUE(Parse(direct, parsed)) << direct;
    EXPECT_EQ(parsed.message, "thread 20");
    // Each of threads 0 to 19 still gets its line out through its ring.
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(output.find("| thread " + std::to_string(i) + "\n"), std::string::npos) << i;
}

// Many threads log while the writer drains; paced below a ring's capacity per period, so every
// line must come out exactly once, whole, and in order per thread.
TEST_F(LogTest, ConcurrentThreadsLoseAndTearNothing)
{
    // A line stays under about 130 bytes, so a burst of 12 stays under about 1,600 bytes. The five
    // bursts a thread can log in one 200 ms writer period stay below a 10,000-byte ring.
    constexpr int kThreads = 6;
    constexpr int kBursts = 12;
    constexpr int kLinesPerBurst = 12;
    StdoutCapture capture;
    FreshLogEngine().SetCategoryLevel("download", ELogLevel::Debug);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [t]
            {
                int sequence = 0;
                for (int burst = 0; burst < kBursts; ++burst)
                {
                    // The payload length 10 + (sequence * 7) % 40 runs from 10 to 49, for example
                    // 45 for sequence 5 and 12 for sequence 6; its letter 'a' + t names the
                    // thread.
                    for (int i = 0; i < kLinesPerBurst; ++i, ++sequence)
                        buildLog("download", ELogLevel::Debug, "t=", t, " seq=", sequence, " payload=",
                                 std::string(static_cast<std::size_t>(10 + (sequence * 7) % 40), 'a' + t));
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    CLog::destroyInstance();
    const std::string output = capture.Stop();
    ASSERT_EQ(output.find("Writing too fast"), std::string::npos) << "the pacing overran a ring";

    const std::regex message(R"(t=(\d+) seq=(\d+) payload=([a-z]+))");
    std::map<int, int> nextSequence;
    int count = 0;
    for (const std::string& line : LogLines(output))
    {
        ParsedLine parsed;
        ASSERT_TRUE(Parse(line, parsed)) << line;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(parsed.message, match, message)) << parsed.message;
        const int t = std::stoi(match[1]);
        const int sequence = std::stoi(match[2]);
        // nextSequence starts each thread at 0, so any lost, repeated or reordered line of a
        // thread breaks the match.
        EXPECT_EQ(sequence, nextSequence[t]++) << line;
        EXPECT_EQ(match[3].str(), std::string(static_cast<std::size_t>(10 + (sequence * 7) % 40), 'a' + t));
        ++count;
    }
    // 6 threads × 12 bursts × 12 lines = 864 lines.
    EXPECT_EQ(count, kThreads * kBursts * kLinesPerBurst);
}

// Driven through the ring directly, so the positions are exact.
TEST(LogBuffersTest, LineAcrossTheRingEndIsReadBackWhole)
{
    StdoutCapture capture;
    {
        CLogBuffers buffers;
        const std::string filler(9989, 'f');
        buffers.WriteDataInBuffer((filler + "\n").data(), filler.size() + 1); // writePos 9990
        buffers.StopWorkingThread();                                          // drained, readPos 9990
        const std::string wrapped = "0123456789abcdefghijklmnopqrstuvwxyz\n";
        // These 37 bytes start at offset 9990: "0123456789" fills the ring's last 10 bytes and the
        // other 27 wrap to offset 0; this write also starts a new writer thread.
        buffers.WriteDataInBuffer(wrapped.data(), wrapped.size());
        const std::string after = "next line\n";
        buffers.WriteDataInBuffer(after.data(), after.size());
    }
    const std::string output = capture.Stop();
    const auto wrapped = output.find("\n0123456789abcdefghijklmnopqrstuvwxyz\n");
    EXPECT_NE(wrapped, std::string::npos) << output.substr(output.size() > 300 ? output.size() - 300 : 0);
    EXPECT_NE(output.find("next line\n", wrapped), std::string::npos);
    EXPECT_EQ(output.find("Writing too fast"), std::string::npos);
}

// A product that started the updater with piped output has quit: every write to standard output
// fails. The engine loses those lines but keeps going, and writes again once output works.
TEST_F(LogTest, FailedWriteToStandardOutputLosesOnlyThoseLines)
{
    struct sigaction ignore
    {
    };
    struct sigaction previous
    {
    };
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, a write to a pipe with no reader fails with an error instead of ending
    // the process.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

    CLog& log = FreshLogEngine();
    log.SetCategoryLevel("update_manager", ELogLevel::Info);
    // Flushing first sends text already buffered for the real output there before the descriptor
    // is swapped.
    std::cout.flush();
    const int savedStdout = ::dup(STDOUT_FILENO);
    int closedPipe[2];
    // Closing the read end leaves a pipe nobody reads, so every write to standard output fails.
    ASSERT_EQ(::pipe(closedPipe), 0);
    ::close(closedPipe[0]);
    ::dup2(closedPipe[1], STDOUT_FILENO);
    ::close(closedPipe[1]);

    buildLog("update_manager", ELogLevel::Info, "lost line");
    // FlushNow drains on this thread, so the failed write happens here and leaves std::cout
    // failed; WriteOutput clears that state before the next write.
    log.FlushNow();
    buildLog("update_manager", ELogLevel::Info, "lost too");
    log.FlushNow();

    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    StdoutCapture capture;
    buildLog("update_manager", ELogLevel::Info, "kept line");
    CLog::destroyInstance();
    const std::string output = capture.Stop();
    ::sigaction(SIGPIPE, &previous, nullptr);

    // The kept line shows that the stream recovered after the failures instead of dropping
    // everything that came later.
    EXPECT_NE(output.find("| kept line\n"), std::string::npos) << output;
    EXPECT_NE(output.find("#### Log engine destruction.\n"), std::string::npos) << output;
}

namespace
{
// Runs body against a fresh ring set and returns what it wrote to standard output.
template <typename Body>
std::string RingOutput(Body body)
{
    // The buffers' destructor stops the writer inside the capture, so its final pass is part of
    // what is returned.
    StdoutCapture capture;
    {
        CLogBuffers buffers;
        body(buffers);
    }
    return capture.Stop();
}

void Write(CLogBuffers& buffers, const std::string& text)
{
    buffers.WriteDataInBuffer(text.data(), text.size());
}

// length includes the newline: Line('a', 100) is 99 'a's and a '\n'.
std::string Line(char fill, std::size_t length)
{
    return std::string(length - 1, fill) + "\n";
}
} // namespace

// After a pass, text that fills the ring to exactly its size is unread text, not an empty ring;
// one byte more overtakes the reader.
TEST(LogBuffersTest, RingFilledToItsSizeIsWrittenWholeAndOneMoreByteIsAnOverrun)
{
    struct Case
    {
        std::size_t middle; // bytes of the second line; the first and last have 100
        bool overrun;
    };
    // After the flush readPos is 100. For middle 9800, 100 + 9800 + 100 − 100 gives 9900 unread
    // bytes, which fit. For middle 9900 the count is exactly 10,000, which still fits. For middle
    // 9901 it is 10,001, which exceeds the ring and is an overrun.
    const Case cases[] = {{9800, false}, {9900, false}, {9901, true}};
    for (const Case& c : cases)
    {
        const std::string first = Line('a', 100);
        const std::string middle = Line('b', c.middle);
        const std::string last = Line('c', 100);
        const std::string output = RingOutput(
            [&](CLogBuffers& buffers)
            {
                Write(buffers, first);
                // FlushNow empties the ring now, from this thread, so readPos reaches 100 before
                // the next writes.
                buffers.FlushNow();
                Write(buffers, middle);
                Write(buffers, last);
            });
        const bool warned =
            output.find(" [WRITE] Writing too fast, no time to read ! Msg: ") != std::string::npos;
        EXPECT_EQ(warned, c.overrun) << c.middle;
        EXPECT_NE(output.find(first), std::string::npos) << c.middle;
        if (!c.overrun)
        {
            EXPECT_NE(output.find(middle + last), std::string::npos) << c.middle;
        }
    }
}

TEST(LogBuffersTest, TextLongerThanARingIsCutTo9999Bytes)
{
    std::string text;
    for (int i = 0; text.size() < 40000; ++i)
        text += std::to_string(i) + ' ';
    // Exactly 40,000 bytes, four rings' worth, of which a single write keeps only the first 9,999.
    text.resize(40000);
    const std::string output = RingOutput([&](CLogBuffers& buffers) { Write(buffers, text); });

    // The final pass follows the stop request's line; the flush line follows the text directly.
    EXPECT_NE(output.find("\n" + text.substr(0, 9999) + "LOG FLUSH DONE "), std::string::npos)
        << output.size();
}
