/*
 * Checks that PackageFacts::Parse takes the sku, version and size out of a signature comment made
 * of space-separated key=value words, refusing missing, repeated or malformed facts with a message
 * naming the problem. It also checks that PackageFacts::VersionNumber turns a version into the
 * same number as ProductDescription::StringVersionToInt, so the helper and the updater order
 * releases alike.
 */
#include "PackageFacts.h"

#include <gtest/gtest.h>

#include "ProductDescription.h"

using Kovalen::Helper::PackageFacts;

TEST(PackageFactsTest, ReadsTheSignedFactsAndRefusesMalformedOnes)
{
    // The largest size Parse accepts here: 300 passes, 1001 is refused as malformed.
    const std::uint64_t max = 1000;
    struct Case
    {
        std::string comment;
        std::string refusal; // empty: accepted as sku A-1, version 2.0.1, size 300
    };
    // The accepted rows show that key order does not matter, that unknown keys such as timestamp,
    // file or an empty note are allowed, and that runs of spaces separate words. The tab-separated
    // key:value form is refused as a whole.
    const Case cases[] = {
        {"sku=A-1 version=2.0.1 size=300", ""},
        {"size=300 sku=A-1 version=2.0.1 timestamp=1700000000 file=Demo_Product.pkg", ""},
        {"sku=A-1  version=2.0.1   size=300 note=", ""},
        {"timestamp:1700000000\tfile:Product.pkg\thashed", "key=value"},
        {"", "lacks sku"},
        {"version=2.0.1 size=300", "lacks sku"},
        {"sku=A-1 size=300", "lacks version"},
        {"sku=A-1 version=2.0.1", "lacks size"},
        {"sku=A-1 version=2.0.1 size=300 sku=B", "sku twice"},
        {"sku=A-1 version=2.0.1 size=300 =x", "key=value"},
        {"sku=A-1 version=2.0.1 size=300 loose", "key=value"},
        {"sku= version=2.0.1 size=300", "malformed sku"},
        {"sku=.. version=2.0.1 size=300", "malformed sku"},
        {"sku=a/b version=2.0.1 size=300", "malformed sku"},
        {"sku=A-1 version=2 size=300", "malformed version"},
        {"sku=A-1 version=0.0 size=300", "malformed version"},
        {"sku=A-1 version=1.2.3.4.5 size=300", "malformed version"},
        {"sku=A-1 version=1.65536 size=300", "malformed version"},
        {"sku=A-1 version=1.-2 size=300", "malformed version"},
        {"sku=A-1 version=2.0.1 size=0", "malformed size"},
        {"sku=A-1 version=2.0.1 size=1001", "malformed size"},
        {"sku=A-1 version=2.0.1 size=-1", "malformed size"},
        {"sku=A-1 version=2.0.1 size=+300", "malformed size"},
        {"sku=A-1 version=2.0.1 size=99999999999999999999999", "malformed size"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.comment);
        PackageFacts facts;
        std::string error;
        // A fresh facts and error for each case, so nothing carries over from the row before.
        const bool parsed = PackageFacts::Parse(c.comment, max, facts, error);
        EXPECT_EQ(parsed, c.refusal.empty()) << error;
        if (parsed)
        {
            EXPECT_EQ(facts.sku, "A-1");
            EXPECT_EQ(facts.version, "2.0.1");
            EXPECT_EQ(facts.size, 300u);
        }
        else
        {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        }
    }
}

TEST(PackageFactsTest, VersionsCompareAsTheUpdaterComparesThem)
{
    using Kovalen::UpdateManager::ProductDescription;
    // Each entry must compare greater than the one before it. "1.10" after "1.2" shows that parts
    // compare as numbers, not as text. "001.11" shows that leading zeros are read. 65535 is the
    // largest part accepted.
    const char* ascending[] = {
        "0.0.0.1", "0.1", "1.0", "1.0.0.1", "1.2", "1.10", "001.11", "2.0.0.0", "65535.65535.65535.65535"};
    for (std::size_t i = 0; i < std::size(ascending); ++i)
    {
        SCOPED_TRACE(ascending[i]);
        EXPECT_EQ(PackageFacts::VersionNumber(ascending[i]),
                  ProductDescription::StringVersionToInt(ascending[i]));
        if (i > 0)
        {
            EXPECT_LT(PackageFacts::VersionNumber(ascending[i - 1]),
                      PackageFacts::VersionNumber(ascending[i]));
        }
    }
    // Missing trailing parts count as zero, so a short version equals its padded form.
    EXPECT_EQ(PackageFacts::VersionNumber("1.2"), PackageFacts::VersionNumber("1.2.0.0"));
    // Fewer than two parts, an empty part, more than four parts, a part above 65535, letters or a
    // leading space all give 0.
    for (const char* bad : {"", "1", "1.", ".1", "1..2", "1.2.3.4.5", "1.65536", "a.b", "1.2b", " 1.2"})
        EXPECT_EQ(PackageFacts::VersionNumber(bad), 0u) << bad;
}
