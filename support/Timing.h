#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Kovalen
{

/** Logs, when destroyed, how long the section that owns it took: "name : duration unit" at
    level notice in category "timing". Local to one thread.
*/
class CTiming
{
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    CTiming(std::string name, bool inMilliseconds);
    virtual ~CTiming();

    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    /** Time since creation, in milliseconds (truncated) or microseconds; updates mEnd. */
    virtual std::int64_t GetDuration();

    /** "ms" or "micros". */
    virtual std::string GetUnit() const;

private:
    std::string mName;
    bool mInMilliseconds;
    TimePoint mStart;
    TimePoint mEnd{};
};

} // namespace Kovalen
