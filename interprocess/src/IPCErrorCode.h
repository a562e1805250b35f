#pragma once

#include <cstdint>
#include <string>

namespace Kovalen::IPC
{

enum IPCErrorCodeEnum : std::int32_t
{
    NoError = 0,
    UnknownError = 1,
    ConnectionFailed = 2,
    ReplyTimeout = 3,
    OperationInProgress = 4,
    NoMessageSent = 5,
    MalformedMessage = 6
};

/** The texts of IPCErrorCodeEnum, indexed by value. */
extern const char* const IPCErrorCodeMessages[7];

/** The outcome of an interprocess operation: a code and an optional detail text. */
class IPCErrorCode
{
public:
    IPCErrorCode() = default;
    IPCErrorCode(IPCErrorCodeEnum value, std::string detail = {}) : mValue(value), mDetail(std::move(detail))
    {
    }
    virtual ~IPCErrorCode() = default;

    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;
    IPCErrorCode(IPCErrorCode&&) = default;
    IPCErrorCode& operator=(IPCErrorCode&&) = default;

    IPCErrorCodeEnum Value() const { return mValue; }
    const std::string& Detail() const { return mDetail; }

    /** The code's text from IPCErrorCodeMessages; "" for a value outside the table. */
    std::string Message() const;

    bool operator==(const IPCErrorCode& other) const { return mValue == other.mValue; }
    bool operator!=(const IPCErrorCode& other) const { return mValue != other.mValue; }

    static const IPCErrorCode ok;

private:
    IPCErrorCodeEnum mValue = NoError;
    std::string mDetail;
};

} // namespace Kovalen::IPC
