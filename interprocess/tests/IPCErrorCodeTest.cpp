/*
 * Tests IPCErrorCode's message lookup and comparison. The static and member GetErrorMessage must
 * give the same text for every code in the table, and out-of-range values must give the empty
 * string, like NoError. A second test shows that a detail string follows the code's text, that
 * equality ignores it, and that only the no-error value converts to false.
 */
#include "IPCErrorCode.h"

#include <gtest/gtest.h>

using namespace Kovalen::IPC;

TEST(IPCErrorCodeTest, MessagesFollowTheCodeTable)
{
    // The values 7 and -1 are cast in to check that codes outside the table give an empty message,
    // not some other code's text.
    const std::pair<IPCErrorCodeEnum, const char*> table[] = {
        {NoError, ""},
        {UnknownError, "Unknown error."},
        {ConnectionFailed, "Connection to server process failed. "},
        {ReplyTimeout, "Timeout while waiting for a reply."},
        {OperationInProgress, "Another operation is in progress."},
        {NoMessageSent, "Tried to receive a reply but not message was sent."},
        {MalformedMessage, "The received message is malformed."},
        {static_cast<IPCErrorCodeEnum>(7), ""},
        {static_cast<IPCErrorCodeEnum>(-1), ""},
    };
    for (const auto& [value, text] : table)
    {
        // Streaming value into the assertion names the failing row, since all rows share this one
        // line.
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(value), text) << value;
        EXPECT_EQ(IPCErrorCode(value).GetErrorMessage(), text) << value;
    }
}

TEST(IPCErrorCodeTest, DetailFollowsTextAndIsIgnoredByComparison)
{
    const IPCErrorCode withDetail(ConnectionFailed, "x");
    // The ConnectionFailed text already ends in a space, so "x" appears right after it.
    EXPECT_EQ(withDetail.GetErrorMessage(), "Connection to server process failed. x");
    // The codes match and the details differ, yet the two are equal, so comparison looks only at
    // the code.
    EXPECT_EQ(withDetail, IPCErrorCode(ConnectionFailed, "y"));
    EXPECT_NE(withDetail, IPCErrorCode(UnknownError, "x"));
    EXPECT_EQ(IPCErrorCode::ok.GetErrorMessage(), "");
    EXPECT_EQ(IPCErrorCode::ok.GetValue(), NoError);

    EXPECT_FALSE(static_cast<bool>(IPCErrorCode::ok));
    EXPECT_TRUE(static_cast<bool>(withDetail));
    EXPECT_TRUE(static_cast<bool>(IPCErrorCode(ReplyTimeout)));
}
