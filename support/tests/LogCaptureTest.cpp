#include "LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <cstdlib>
#include <iterator>
#include <thread>

TEST(LogCaptureTest, CollectsMessagesPerCategory)
{
    Kovalen::Test::LogCapture capture({{"web", ELogLevel::Info}, {"install", ELogLevel::Debug}});
    buildLog("web", ELogLevel::Info, " GET ", "a | b");
    buildLog("install", ELogLevel::Debug, "mounted");
    buildLog("web", ELogLevel::Debug, "dropped");
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{" GET a | b", "mounted"}));
    EXPECT_EQ(capture.Messages("web"), (std::vector<std::string>{" GET a | b"}));
    EXPECT_TRUE(capture.Contains("mounted", "install"));
    EXPECT_FALSE(capture.Contains("mounted", "web"));
}

// ctest shows only what a test prints, so the reasons of a failure raised inside a capture
// must still reach the real standard output. The test runs itself again in a child process that
// fails on purpose inside a capture, from the test's thread and from another.
TEST(LogCaptureTest, FailureInsideACaptureReachesTheRealOutput)
{
    constexpr const char* kChildVariable = "UPDATER_TEST_FAIL_INSIDE_CAPTURE";
    if (std::getenv(kChildVariable) != nullptr)
    {
        Kovalen::Test::LogCapture capture({{"web", ELogLevel::Info}});
        buildLog("web", ELogLevel::Info, "a captured line");
        std::thread([] { ADD_FAILURE() << "reported by a worker"; }).join();
        FAIL() << "reported by the test";
    }

    const ::testing::TestInfo& self = *::testing::UnitTest::GetInstance()->current_test_info();
    Poco::Process::Env environment{{kChildVariable, "1"}};
    Poco::Pipe output;
    Poco::ProcessHandle child = Poco::Process::launch(
        "/proc/self/exe", {std::string("--gtest_filter=") + self.test_suite_name() + "." + self.name()},
        nullptr, &output, nullptr, environment);
    Poco::PipeInputStream stream(output);
    const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};

    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(text.find("Failure\nFailed\nreported by a worker\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Failure\nFailed\nreported by the test\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("a captured line"), std::string::npos) << "the capture still captures\n" << text;
}
