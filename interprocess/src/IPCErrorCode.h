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

/** The outcome of an interprocess operation: a code and an optional detail text.
    A plain value, safe to copy between threads. A code that tests true is a failure.
*/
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

    /** True for every value but NoError. */
    explicit operator bool() const { return mValue != NoError; }

    IPCErrorCodeEnum GetValue() const { return mValue; }
    const std::string& GetDetail() const { return mDetail; }

    /** The text of the value followed by the detail. */
    std::string GetErrorMessage() const;

    /** The text of a value; "" for NoError and for a value outside the table. */
    static std::string GetErrorMessage(IPCErrorCodeEnum value);

    /** Compares the values only; the details may differ. */
    bool operator==(const IPCErrorCode& other) const { return mValue == other.mValue; }
    bool operator!=(const IPCErrorCode& other) const { return mValue != other.mValue; }

    static const IPCErrorCode ok;

private:
    IPCErrorCodeEnum mValue = NoError;
    std::string mDetail;
};

} // namespace Kovalen::IPC
