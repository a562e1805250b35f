#include "IPCErrorCode.h"

namespace Kovalen::IPC
{

const char* const IPCErrorCodeMessages[7] = {"",
                                             "Unknown error.",
                                             "Connection to server process failed. ",
                                             "Timeout while waiting for a reply.",
                                             "Another operation is in progress.",
                                             "Tried to receive a reply but not message was sent.",
                                             "The received message is malformed."};

const IPCErrorCode IPCErrorCode::ok{};

std::string IPCErrorCode::Message() const
{
    const auto value = static_cast<std::int32_t>(mValue);
    if (value < 0 || value > 6)
        return {};
    return IPCErrorCodeMessages[value];
}

} // namespace Kovalen::IPC
