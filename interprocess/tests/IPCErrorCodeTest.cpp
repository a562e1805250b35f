#include "IPCErrorCode.h"

#include <gtest/gtest.h>

using namespace Kovalen::IPC;

TEST(IPCErrorCodeTest, MessagesFollowTheCodeTable)
{
    EXPECT_EQ(IPCErrorCode::ok.Value(), NoError);
    EXPECT_EQ(IPCErrorCode::ok.Message(), "");
    EXPECT_EQ(IPCErrorCode(ConnectionFailed).Message(), "Connection to server process failed. ");
    EXPECT_EQ(IPCErrorCode(NoMessageSent).Message(), "Tried to receive a reply but not message was sent.");
    EXPECT_EQ(IPCErrorCode(static_cast<IPCErrorCodeEnum>(42)).Message(), "");
    EXPECT_NE(IPCErrorCode(ReplyTimeout), IPCErrorCode::ok);
}
