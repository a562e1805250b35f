/*
 * Table tests of ReleaseRules. Each Check function is run on accepted and refused values, and a
 * refusal is a thrown ReleaseError. CheckBaseUrl's trimming, SafeName's replacement and
 * IsValidUtf8 are checked by direct comparison.
 */
#include "ReleaseRules.h"

#include <gtest/gtest.h>

#include "ReleaseError.h"

using namespace Kovalen::Release;

namespace
{
// Only ReleaseError counts as a refusal. Any other exception escapes and fails the test instead of
// passing as a refused value.
bool Accepts(void (*check)(const std::string&), const std::string& value)
{
    try
    {
        check(value);
        return true;
    }
    catch (const ReleaseError&)
    {
        return false;
    }
}

// Fixes CheckVersion's second argument, so it fits the table's one-argument function pointer.
void Version(const std::string& value)
{
    ReleaseRules::CheckVersion(value, "version");
}
} // namespace

TEST(ReleaseRulesTest, SkuVersionAndInstallFolderRules)
{
    struct Case
    {
        void (*check)(const std::string&);
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {ReleaseRules::CheckSku, "Demo-Product_1.0", true},
        {ReleaseRules::CheckSku, "..", false}, // would climb out of api/resources/soft
        {ReleaseRules::CheckSku, ".", false},
        {ReleaseRules::CheckSku, "a/b", false},
        {ReleaseRules::CheckSku, "", false},
        {ReleaseRules::CheckSku, "caf\xc3\xa9", false},
        {Version, "1.2", true},
        {Version, "65535.0.0.1", true},
        {Version, "0.0.0.1", true},
        {Version, "1", false},   // the updater reads one number as version 0
        {Version, "0.0", false}, // version 0: never installed
        {Version, "1.2.3.4.5", false},
        {Version, "1.65536", false},
        {Version, "+1.2", false},
        {Version, "1..2", false},
        {Version, "1.2b", false},
        {Version, "001.2", true},
        {ReleaseRules::CheckInstallFolder, "opt/Kovalen/DemoProduct", true},
        {ReleaseRules::CheckInstallFolder, "DemoProduct", true},
        {ReleaseRules::CheckInstallFolder, "usr/local/share/demo", true},
        {ReleaseRules::CheckInstallFolder, "opt", false},
        {ReleaseRules::CheckInstallFolder, "usr", false},
        {ReleaseRules::CheckInstallFolder, "usr/lib", false},
        {ReleaseRules::CheckInstallFolder, "usr/local/bin", false},
        {ReleaseRules::CheckInstallFolder, "var/lib", false},
        // Where the install helper never installs, at any depth.
        {ReleaseRules::CheckInstallFolder, "etc/sudoers.d", false},
        {ReleaseRules::CheckInstallFolder, "root/.ssh", false},
        {ReleaseRules::CheckInstallFolder, "boot/grub", false},
        {ReleaseRules::CheckInstallFolder, "var/lib/dpkg", false},
        {ReleaseRules::CheckInstallFolder, "usr/lib/x86_64-linux-gnu", false},
        {ReleaseRules::CheckInstallFolder, "home/someone/app", false},
        {ReleaseRules::CheckInstallFolder, "etcetera/app", true},
        {ReleaseRules::CheckInstallFolder, "/opt/Kovalen/DemoProduct", false},
        {ReleaseRules::CheckInstallFolder, "opt/Kovalen/../etc", false},
        {ReleaseRules::CheckInstallFolder, "opt//Kovalen", false},
        {ReleaseRules::CheckInstallFolder, "opt/Kovalen/", false},
        {ReleaseRules::CheckInstallFolder, "./opt/Kovalen", false},
        {ReleaseRules::CheckInstallFolder, "opt/Kovalen\nusr", false}, // one line per folder in +INSTALL
        {ReleaseRules::CheckInstallFolder, "", false},
    };
    // A failing case prints its value in quotes, so an empty or whitespace value can still be
    // seen.
    for (const Case& c : cases)
        EXPECT_EQ(Accepts(c.check, c.value), c.accepted) << "\"" << c.value << "\"";
}

TEST(ReleaseRulesTest, BaseUrlLosesTrailingSlashesAndMustTakeAPath)
{
    EXPECT_EQ(ReleaseRules::CheckBaseUrl("http://127.0.0.1:8080/"), "http://127.0.0.1:8080");
    // All trailing slashes go, not only one, and the path before them stays.
    EXPECT_EQ(ReleaseRules::CheckBaseUrl("https://example.org/releases//"), "https://example.org/releases");
    // Each URL breaks one rule: wrong scheme, no scheme, no host, a query, a fragment, a space, or
    // empty text.
    for (const std::string bad : {"ftp://example.org", "example.org/releases", "http://", "http://host/?a=1",
                                  "http://host/#top", "http://host/a b", ""})
        EXPECT_FALSE(Accepts([](const std::string& url) { ReleaseRules::CheckBaseUrl(url); }, bad)) << bad;
}

TEST(ReleaseRulesTest, SafeNameReplacesEachOtherCharacterOnce)
{
    EXPECT_EQ(ReleaseRules::SafeName("Demo Product 2"), "Demo_Product_2");
    // Each byte outside the allowed set becomes its own underscore. The two-byte letter gives
    // "__", each "/" gives "_", and the dots stay. So "Caf" + "__" + "_" + ".." + "_" + "x" is
    // "Caf__.._x", and ".." survives only as part of a longer name.
    EXPECT_EQ(ReleaseRules::SafeName("Caf\xc3\xa9/../x"), "Caf__.._x");
    EXPECT_EQ(ReleaseRules::SafeName("a.b_c-D9"), "a.b_c-D9");
    EXPECT_TRUE(ReleaseRules::IsValidUtf8("Caf\xc3\xa9 \xf0\x9f\x98\x80"));
    // Each of these byte sequences is malformed UTF-8 and must be refused.
    for (const std::string bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xff", "a\x80"})
        EXPECT_FALSE(ReleaseRules::IsValidUtf8(bad));
}
