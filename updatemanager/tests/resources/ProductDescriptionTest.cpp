/*
 * Tests UpdateStatus texts, ProductDescription's version packing and OS range check, and OsVersion
 * parsing. StringVersionToInt packs two to four dot-separated 16-bit components into one 64-bit
 * number, highest first, so versions compare as integers. IsOsSupported compares the current OS
 * version with platformMinVersion and platformMaxVersion. ScopedOsVersion installs a fixed source
 * through OsVersion::SetSource so results don't depend on the machine, and it clears that source
 * again on destruction.
 */
#include "ProductDescription.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OsVersion.h"
#include "UpdateStatus.h"

using namespace Kovalen::UpdateManager;

namespace
{
// a fills bits 48-63, b 32-47, c 16-31 and d 0-15; for example, Packed(1, 2) is
// 0x0001000200000000.
constexpr std::uint64_t Packed(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0)
{
    return a << 48 | b << 32 | c << 16 | d;
}

// Installs a fixed OS version for the lifetime of the object.
class ScopedOsVersion
{
public:
    explicit ScopedOsVersion(OsVersion version)
    {
        OsVersion::SetSource([version] { return version; });
    }
    // An empty function brings back the platform source, as the last test checks.
    ~ScopedOsVersion() { OsVersion::SetSource({}); }
    ScopedOsVersion(const ScopedOsVersion&) = delete;
    ScopedOsVersion& operator=(const ScopedOsVersion&) = delete;
};
} // namespace

TEST(UpdateStatusTest, TextsOfEveryValueAndOutOfRange)
{
    const char* const expected[] = {"unknown",
                                    "up-to-date",
                                    "update needed",
                                    "download in progress",
                                    "download paused",
                                    "download error",
                                    "installer available",
                                    "installer start",
                                    "install in progress",
                                    "install complete",
                                    "latest update doesn't support this OS",
                                    "error"};
    // Values 0 through 11 map in order onto expected.
    for (int value = 0; value < 12; ++value)
        EXPECT_EQ(ToString(static_cast<UpdateStatus>(value)), expected[value]) << value;
    EXPECT_EQ(static_cast<int>(OsNotSupported), 10);
    // Values outside 0..11 on either side give the fallback text.
    EXPECT_EQ(ToString(static_cast<UpdateStatus>(12)), "<error state unknown>");
    EXPECT_EQ(ToString(static_cast<UpdateStatus>(-1)), "<error state unknown>");
}

TEST(ProductDescriptionTest, StringVersionToIntFollowsTheComponentRules)
{
    struct Case
    {
        const char* text;
        std::uint64_t expected;
    };
    // A single leading sign is allowed, and minus wraps modulo 65536: "-1" gives 65535, and
    // "-65535" gives 1. Any component above 65535 zeroes the whole result. Leading zeros are
    // accepted, and trailing zero components add nothing.
    const Case cases[] = {
        // two to four components
        {"1.2", Packed(1, 2)},
        {"1.2.3", Packed(1, 2, 3)},
        {"1.2.3.4", Packed(1, 2, 3, 4)},
        {"1.2.0.0", Packed(1, 2)},
        {"0.0", 0},
        // components after the fourth are never converted
        {"1.2.3.4.5", Packed(1, 2, 3, 4)},
        {"1.2.3.4.x", Packed(1, 2, 3, 4)},
        {"1.2.3.4.", Packed(1, 2, 3, 4)},
        {"1.2.3.4..99999.-", Packed(1, 2, 3, 4)},
        // 16-bit boundary
        {"65535.65535.65535.65535", 0xFFFFFFFFFFFFFFFFull},
        {"1.65536", 0},
        {"65536.1", 0},
        {"1.2.3.65536", 0},
        {"1.0000065535", Packed(1, 65535)},
        {"1.99999999999999999999999", 0},
        // signs
        {"+1.2", Packed(1, 2)},
        {"-1.0", Packed(65535, 0)},
        {"1.-0", Packed(1, 0)},
        {"1.-65535", Packed(1, 1)},
        {"1.-65536", 0},
        {"+-1.2", 0},
        {"++1.2", 0},
        {"-.2", 0},
        {"1.+", 0},
        // not a version
        {"", 0},
        {"1", 0},
        {"not_installed", 0},
        {"1..2", 0},
        {"1.2.", 0},
        {".1.2", 0},
        {"1.2b", 0},
        {"a.b", 0},
        {"1. 2", 0},
        {" 1.2", 0},
        {"1.2 ", 0},
        {"1.2.3.4b", 0},
        {"99999.1", 0},
        {"1.\xff", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProductDescription::StringVersionToInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ProductDescriptionTest, VersionsCompareAsNumbers)
{
    const auto v = &ProductDescription::StringVersionToInt;
    // 2.0 is larger because the first component fills the top 16 bits.
    EXPECT_GT(v("2.0"), v("1.99.99.99"));
    EXPECT_GT(v("1.10"), v("1.9"));
    EXPECT_EQ(v("1.2"), v("1.2.0.0"));
    // An unparsable version gives 0, which is below any real version.
    EXPECT_LT(v("not_installed"), v("0.0.0.1"));
}

TEST(ProductDescriptionTest, IsOsSupportedChecksTheRange)
{
    struct Case
    {
        OsVersion os;
        const char* min;
        const char* max;
        bool supported;
    };
    const OsVersion os10116(10, 11, 6);
    // Bounds are inclusive, as the 10.11.6 to 10.11.6 case shows, and an empty bound sets no limit
    // on that side.
    const Case cases[] = {
        {os10116, "", "", true},
        {os10116, "10.9", "10.11", true},
        {os10116, "10.9", "", true},
        {os10116, "10.11.6", "10.11.6", true},
        {os10116, "10.11.7", "", false},
        {os10116, "10.12", "10.13", false},
        {os10116, "", "10.10", false},
        {os10116, "", "10.11.5", false},
        {os10116, "", "10", true},
        {os10116, "", "9", false},
        // an invalid minimum admits everything, an invalid maximum rejects everything
        {os10116, "ten", "", true},
        {os10116, "ten", "10.11", true},
        {os10116, "", "eleven", false},
        {os10116, "10.9", "10.x", false},
        // an OS whose version cannot be read is always supported
        {OsVersion(0, 0, 0), "10.9", "10.10", true},
        {OsVersion(0, 0, 0), "", "junk", true},
        {OsVersion(70000, 1, 0), "10.9", "10.10", true},
        // the last OS component takes part
        {OsVersion(10, 11, 0), "10.11.1", "", false},
        {OsVersion(6, 1, 0), "6.1", "6.1", true},
    };
    for (const Case& c : cases)
    {
        ScopedOsVersion os(c.os);
        ProductDescription description;
        description.platformMinVersion = c.min;
        description.platformMaxVersion = c.max;
        description.platformDisplayVersion = "10.9 or later";
        EXPECT_EQ(description.IsOsSupported(), c.supported)
            << c.os.ToString() << " in [" << c.min << ", " << c.max << "]";
    }
}

TEST(ProductDescriptionTest, DefaultIsEmptyAndCopiesAreIndependent)
{
    ProductDescription description;
    EXPECT_TRUE(description.localVersion.empty());
    EXPECT_TRUE(description.checksum.empty());
    EXPECT_EQ(description.size, 0u);

    description.sku = "SKU";
    description.size = 42;
    // Copies and moved-to objects hold their own values, so changing one leaves the other as it
    // was.
    ProductDescription copy = description;
    copy.sku = "OTHER";
    EXPECT_EQ(description.sku, "SKU");
    ProductDescription moved;
    moved = std::move(copy);
    EXPECT_EQ(moved.sku, "OTHER");
    EXPECT_EQ(moved.size, 42u);
}

TEST(OsVersionTest, KernelReleaseGivesThreeNumbers)
{
    struct Case
    {
        const char* release;
        OsVersion expected;
    };
    // Up to three dot-separated fields are read, each stopping at its first non-digit. Missing,
    // empty or non-numeric fields become 0, an overflowing field becomes 0 and a fourth field is
    // ignored. For example, "6.1-rc2" gives 6.1.0.
    const Case cases[] = {
        {"6.18.44-x", OsVersion(6, 18, 44)}, {"6.1.0-23-amd64", OsVersion(6, 1, 0)},
        {"5.10", OsVersion(5, 10, 0)},       {"6.1-rc2", OsVersion(6, 1, 0)},
        {"6", OsVersion(6, 0, 0)},           {"", OsVersion(0, 0, 0)},
        {"x.y.z", OsVersion(0, 0, 0)},       {"6..3", OsVersion(6, 0, 3)},
        {"6.1.2.3", OsVersion(6, 1, 2)},     {"99999999999999999999.1.1", OsVersion(0, 1, 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseKernelRelease(c.release), c.expected) << c.release;
}

TEST(OsVersionTest, InstalledSourceReplacesThePlatformUntilRemoved)
{
    const OsVersion platform = OsVersion::FromPlatform();
    // This reads the real kernel release, so the machine running the test must report a nonzero
    // major.
    EXPECT_GT(platform.Major(), 0u) << "uname should give this machine's kernel version";
    {
        ScopedOsVersion os(OsVersion(10, 11, 6));
        EXPECT_EQ(OsVersion::Current().ToString(), "10.11.6");
    }
    // Once the scope ends, Current matches FromPlatform again.
    EXPECT_EQ(OsVersion::Current(), platform);
}
