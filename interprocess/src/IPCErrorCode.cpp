/*
 * Maps each IPCErrorCodeEnum value to its text and joins that text with a code's detail.
 */
#include "IPCErrorCode.h"

namespace Kovalen::IPC
{

// Indexed by enum value; entry 0 is empty, so NoError gives "".
const char* const IPCErrorCodeMessages[7] = {"",
                                             "Unknown error.",
                                             "Connection to server process failed. ",
                                             "Timeout while waiting for a reply.",
                                             "Another operation is in progress.",
                                             "Tried to receive a reply but not message was sent.",
                                             "The received message is malformed."};

const IPCErrorCode IPCErrorCode::ok{};

std::string IPCErrorCode::GetErrorMessage() const
{
    // The detail is appended directly: ConnectionFailed with detail "x" gives "Connection to
    // server process failed. x".
    return GetErrorMessage(mValue) + mDetail;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum value)
{
    const auto index = static_cast<std::int32_t>(value);
    // A value cast from outside 0..6 would index past the table, so it gets "".
    if (index < 0 || index > 6)
        return {};
    return IPCErrorCodeMessages[index];
}

} // namespace Kovalen::IPC
