#pragma once

#include <functional>
#include <string>

namespace Kovalen::UpdateManager
{

/** The major, minor and bug-fix numbers of the running operating system.

    Current() asks the platform (or the source a test has installed) on every call; any thread may
    call it. A number the platform does not deliver is 0, so a platform that delivers nothing gives
    0.0.0. Never throws.
*/
class OsVersion
{
public:
    using Source = std::function<OsVersion()>;

    OsVersion() = default;
    OsVersion(unsigned long major, unsigned long minor, unsigned long bugFix)
        : mMajor(major), mMinor(minor), mBugFix(bugFix)
    {
    }

    /** The running system's version, from the installed source if there is one. */
    static OsVersion Current();

    /** Replaces the platform query, for tests that need a given OS version; an empty source
        restores the platform's. Safe to call while other threads call Current().
    */
    static void SetSource(Source source);

    /** The version as read from the platform itself, ignoring any installed source. */
    static OsVersion FromPlatform();

    /** The three numbers joined by "." in decimal ("10.11.6"). */
    std::string ToString() const;

    unsigned long Major() const { return mMajor; }
    unsigned long Minor() const { return mMinor; }
    unsigned long BugFix() const { return mBugFix; }

    bool operator==(const OsVersion& other) const
    {
        return mMajor == other.mMajor && mMinor == other.mMinor && mBugFix == other.mBugFix;
    }

private:
    unsigned long mMajor = 0;
    unsigned long mMinor = 0;
    unsigned long mBugFix = 0;
};

/** The version in a kernel release text: its first three dot-separated pieces, each read from its
    leading decimal digits ("6.18.44-x" gives 6, 18, 44). A missing piece, one without leading
    digits, or one too large for 32 bits counts as 0.
*/
OsVersion ParseKernelRelease(const std::string& release);

} // namespace Kovalen::UpdateManager
