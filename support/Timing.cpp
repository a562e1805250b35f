/*
 * Times a section with system_clock at microsecond resolution, starting from construction. The
 * destructor logs the elapsed time through buildLog at notice in category "timing". GetDuration
 * returns the elapsed time on demand, divided by 1000 with truncation when milliseconds were asked
 * for.
 */
#include "Timing.h"

#include "Log.h"

namespace Kovalen
{
namespace
{
CTiming::TimePoint Now()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}
} // namespace

CTiming::CTiming(std::string name, bool inMilliseconds)
    : mName(std::move(name)), mInMilliseconds(inMilliseconds), mStart(Now())
{
}

CTiming::~CTiming()
{
    // Not virtual dispatch here: a derived part is already gone.
    mEnd = Now();
    std::int64_t duration = (mEnd - mStart).count();
    if (mInMilliseconds)
        duration /= 1000;
    // Dropped unless "timing" is in the table at notice or lower.
    buildLog("timing", ELogLevel::Notice, mName, " : ", duration, " ", mInMilliseconds ? "ms" : "micros");
}

std::int64_t CTiming::GetDuration()
{
    mEnd = Now();
    const std::int64_t micros = (mEnd - mStart).count();
    return mInMilliseconds ? micros / 1000 : micros;
}

std::string CTiming::GetUnit() const
{
    return mInMilliseconds ? "ms" : "micros";
}

} // namespace Kovalen
