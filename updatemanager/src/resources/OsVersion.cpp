/*
 * Gives the running system's version, from a replaceable source function when one is set and from
 * the platform otherwise, and parses a dotted kernel release into three numbers. Current copies
 * the source under the mutex and calls it outside, so a slow source does not hold the lock.
 */
#include "OsVersion.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace Kovalen::UpdateManager
{

namespace
{
std::mutex& SourceMutex()
{
    static std::mutex sMutex;
    return sMutex;
}

OsVersion::Source& InstalledSource()
{
    static OsVersion::Source sSource;
    return sSource;
}
} // namespace

OsVersion OsVersion::Current()
{
    Source source;
    {
        std::lock_guard<std::mutex> lock(SourceMutex());
        source = InstalledSource();
    }
    return source ? source() : FromPlatform();
}

void OsVersion::SetSource(Source source)
{
    std::lock_guard<std::mutex> lock(SourceMutex());
    InstalledSource() = std::move(source);
}

std::string OsVersion::ToString() const
{
    return std::to_string(mMajor) + "." + std::to_string(mMinor) + "." + std::to_string(mBugFix);
}

OsVersion ParseKernelRelease(const std::string& release)
{
    unsigned long numbers[3] = {0, 0, 0};
    std::size_t position = 0;
    for (unsigned long& number : numbers)
    {
        // Missing fields stay zero: "21.6" gives 21.6.0.
        if (position > release.size())
            break;
        const std::size_t end = std::min(release.find('.', position), release.size());
        unsigned long value = 0;
        std::size_t index = position;
        // Only the leading digits of a field count: "5.10abc.3" gives 5.10.3.
        for (; index < end && release[index] >= '0' && release[index] <= '9'; ++index)
        {
            value = value * 10 + static_cast<unsigned long>(release[index] - '0');
            if (value > 0xFFFFFFFFul)
                break;
        }
        // A field above 32 bits becomes 0 instead of wrapping.
        number = value > 0xFFFFFFFFul ? 0 : value;
        position = end + 1;
    }
    return OsVersion(numbers[0], numbers[1], numbers[2]);
}

} // namespace Kovalen::UpdateManager
