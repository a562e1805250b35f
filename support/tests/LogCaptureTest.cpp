#include "LogCapture.h"

#include <gtest/gtest.h>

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
