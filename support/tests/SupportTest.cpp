/*
 * Unit tests for the support library: one-time singleton creation under contention and re-creation
 * after destroy, listener de-duplication and ordering in EventSource, the string helpers' edge
 * cases, CTiming's logged output and unit, and the executable path lookup. The timing test
 * recreates the logging engine and captures stdout. It destroys the engine before reading the
 * capture, then matches the logged lines with regular expressions.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "DyLib.h"
#include "EventSource.h"
#include "Log.h"
#include "LogTestUtil.h"
#include "ProductEvents.h"
#include "Singleton.h"
#include "StdoutCapture.h"
#include "Timing.h"
#include "stlutils.h"

using namespace Kovalen;

namespace
{
// The counter is an atomic static shared by all threads; the 20 ms sleep in the constructor widens
// the window in which several threads could be inside first-use creation, so a second construction
// would show as a count above 1.
struct Counted
{
    static inline std::atomic<int> sConstructions{0};
    Counted()
    {
        ++sConstructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// Appends "name:sku" to a shared vector, so a test can check both which listeners ran and in what
// order.
struct Recorder : IEventListener<UpdateManager::ProductChangedEvent>
{
    std::vector<std::string>* calls;
    std::string name;
    Recorder(std::vector<std::string>* c, std::string n) : calls(c), name(std::move(n)) {}
    void notify(const UpdateManager::ProductChangedEvent& event) override
    {
        calls->push_back(name + ":" + event.sku);
    }
};
} // namespace

// Eight threads race on the first getInstance, and only one construction may happen. After
// destroyInstance the next getInstance must build a new object (count 2), and the final destroy
// leaves none behind for other tests.
TEST(SingletonTest, ConcurrentFirstUseCreatesOneInstance)
{
    std::vector<std::thread> threads;
    std::vector<Counted*> seen(8, nullptr);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = CSingleton<Counted>::getInstance(); });
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(Counted::sConstructions.load(), 1);
    for (Counted* instance : seen)
        EXPECT_EQ(instance, seen.front());

    CSingleton<Counted>::destroyInstance();
    EXPECT_NE(CSingleton<Counted>::getInstance(), nullptr);
    EXPECT_EQ(Counted::sConstructions.load(), 2);
    CSingleton<Counted>::destroyInstance();
}

TEST(EventSourceTest, ListenerRegisteredTwiceIsNotifiedOnceInAddressOrder)
{
    std::vector<std::string> calls;
    // Both recorders live in one vector, so recorders[0] has the lower address; registering b, a,
    // b and nullptr yet expecting "a" then "b" once each requires the source to drop duplicates
    // and null and to notify in address order.
    std::vector<Recorder> recorders{{&calls, "a"}, {&calls, "b"}};
    EventSource<UpdateManager::ProductChangedEvent> source;
    source.AddListener(&recorders[1]);
    source.AddListener(&recorders[0]);
    source.AddListener(&recorders[1]);
    source.AddListener(nullptr);

    source.Notify({"sku1"});
    EXPECT_EQ(calls, (std::vector<std::string>{"a:sku1", "b:sku1"}));

    calls.clear();
    // The second removal of an already removed listener must be harmless.
    source.RemoveListener(&recorders[0]);
    source.RemoveListener(&recorders[0]);
    source.Notify({"sku2"});
    EXPECT_EQ(calls, (std::vector<std::string>{"b:sku2"}));
}

TEST(StlUtilsTest, ReplaceAllNeverRescansReplacements)
{
    struct Case
    {
        std::string text, from, to, expected;
    };
    // Matches are not searched again after replacement: in "/././" the hit at 0 becomes "/" and
    // scanning resumes at index 3, where "./" no longer matches, giving "/./". "a" to "aa" grows
    // once per original character instead of looping, and an empty pattern changes nothing.
    const Case cases[] = {
        {"a/./b/./c", "/./", "/", "a/b/c"},
        {"/././", "/./", "/", "/./"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},
        {"abc", "", "y", "abc"},
        {"abab", "ab", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stlutils::replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(StlUtilsTest, TokenizeSkipsEmptyTokensAndAppends)
{
    struct Case
    {
        std::string text, delimiters;
        std::vector<std::string> expected;
    };
    // Runs of delimiters and trailing delimiters yield no empty tokens, an empty delimiter set
    // keeps the whole text, and each character in the set splits on its own.
    const Case cases[] = {
        {",,a,,b", ",", {"a", "b"}},      {"", ",", {}},      {",,,", ",", {}}, {"a,b", "", {"a,b"}},
        {"1.2-3", ".-", {"1", "2", "3"}}, {"x,", ",", {"x"}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> tokens;
        stlutils::tokenize(c.text, tokens, c.delimiters);
        EXPECT_EQ(tokens, c.expected) << c.text;
    }
    // tokenize appends to the vector rather than replacing its contents.
    std::vector<std::string> tokens{"kept"};
    stlutils::tokenize("new", tokens, ",");
    EXPECT_EQ(tokens, (std::vector<std::string>{"kept", "new"}));
}

TEST(TimingTest, LogsDurationInChosenUnit)
{
    Kovalen::Test::StdoutCapture capture;
    // The timing category is set to notice level so that these lines are written.
    Kovalen::Test::FreshLogEngine().SetCategoryLevel("timing", ELogLevel::Notice);
    {
        CTiming timing("Complete Scan", true);
        EXPECT_EQ(timing.GetUnit(), "ms");
        // 1500 µs lands in the 1..999 range checked below when it is reported in milliseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    {
        CTiming timing("ProcessProductInfo", false);
        EXPECT_EQ(timing.GetUnit(), "micros");
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
        EXPECT_GE(timing.GetDuration(), 1500);
    }
    // The engine is destroyed while stdout is still captured, so its output up to teardown is part
    // of the text returned by Stop.
    CLog::destroyInstance();
    const std::string output = capture.Stop();

    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(output, match, std::regex(R"(\| timing +\| notice \| Complete Scan : (\d+) ms\n)")))
        << output;
    EXPECT_GE(std::stoi(match[1]), 1);
    EXPECT_LT(std::stoi(match[1]), 1000);
    ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(\| ProcessProductInfo : (\d+) micros\n)")));
    EXPECT_GE(std::stoi(match[1]), 1500);
}

TEST(DyLibTest, FullPathIsTheRunningExecutable)
{
    const std::string path = GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    // The path must be normalised (no "/./" segment) and name the same file as the running test
    // binary.
    EXPECT_EQ(path.find("/./"), std::string::npos);
    EXPECT_TRUE(boost::filesystem::equivalent(path, "/proc/self/exe")) << path;
}

TEST(StlUtilsTest, StartsWithIgnoresAsciiCase)
{
    EXPECT_TRUE(stlutils::starts_with_nocase("HTTPS://host", "https://"));
    EXPECT_TRUE(stlutils::starts_with_nocase("ftp://x", "FTP"));
    // An empty prefix matches anything; a prefix longer than the text never does.
    EXPECT_TRUE(stlutils::starts_with_nocase("abc", ""));
    EXPECT_FALSE(stlutils::starts_with_nocase("ht", "http"));
    EXPECT_FALSE(stlutils::starts_with_nocase("hxtp", "http"));
}
