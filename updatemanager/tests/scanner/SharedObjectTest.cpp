#include "SharedObject.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <string>

#include "BundleBuilder.h"
#include "TempDir.h"

using Kovalen::SharedObject;
using Kovalen::Test::BundleBuilder;

TEST(SharedObjectTest, NormalisesBundleVersions)
{
    struct Case
    {
        const char* text;
        bool result;
        const char* version; // what version holds afterwards; it starts as "before"
    };
    const Case cases[] = {
        {"1.2.3", true, "1.2.3"},
        {"01.02.003", true, "1.2.3"},
        {"1.2.3.4567", true, "1.2.3.4567"},
        {"1.2.3.4.5", true, "1.2.3.4"},
        {"1.2.3.4.junk", true, "1.2.3.4"},
        {"1..2.3", true, "1.2.3"},
        {".1.2.3.", true, "1.2.3"},
        {"1.2.3b4", true, "1.2.3"},
        {" 1.\t2.+3", true, "1.2.3"},
        {"1.2.18446744073709551615", true, "1.2.18446744073709551615"},
        {"1.2.3.x", false, "1.2.3"},
        {"1.2.3.-4", false, "1.2.3"},
        {"1.2", false, "before"},
        {"", false, "before"},
        {"...", false, "before"},
        {"a.2.3", false, "before"},
        {"1.2. ", false, "before"},
        {"-1.2.3", false, "before"},
        {"1.2.18446744073709551616", false, "before"},
        {"1.2.99999999999999999999999", false, "before"},
    };
    for (const Case& c : cases)
    {
        std::string version = "before";
        EXPECT_EQ(SharedObject::NormaliseBundleVersion(c.text, version), c.result) << '"' << c.text << '"';
        EXPECT_EQ(version, c.version) << '"' << c.text << '"';
    }
}

TEST(SharedObjectTest, ReadsXmlAndBinaryInfoPlists)
{
    Kovalen::Test::TempDir dir;
    struct Case
    {
        BundleBuilder builder;
        bool result;
        std::string version;
    };
    Case cases[] = {
        {BundleBuilder(dir / "Xml.app").Version("01.2.3"), true, "1.2.3"},
        {BundleBuilder(dir / "Binary.app").Version("4.5.6.7").WithFormat(BundleBuilder::Format::Binary), true,
         "4.5.6.7"},
        {BundleBuilder(dir / "Flat.bundle").Version("2.0.1").Flat(), true, "2.0.1"},
        {BundleBuilder(dir / "FlatBinary.bundle")
             .Version("2.0.2")
             .Flat()
             .WithFormat(BundleBuilder::Format::Binary),
         true, "2.0.2"},
        // 29 bytes fit the platform's buffer with the terminating zero, 30 do not
        {BundleBuilder(dir / "Longest.app").Version("1.2.3." + std::string(22, '0') + "4"), true, "1.2.3.4"},
        {BundleBuilder(dir / "TooLong.app").Version("1.2.3." + std::string(23, '0') + "4"), false, "unknown"},
        {BundleBuilder(dir / "Number.app").NumericVersion(123), false, "unknown"},
        {BundleBuilder(dir / "NoVersion.app").NoVersion(), false, "unknown"},
        {BundleBuilder(dir / "Short.app").Version("1.2"), false, "unknown"},
        {BundleBuilder(dir / "Empty.app").Version(""), false, "unknown"},
    };
    for (Case& c : cases)
    {
        const boost::filesystem::path bundle = c.builder.Write();
        std::string version = "unknown";
        EXPECT_EQ(SharedObject::GetBundleVersionMac(bundle.string(), version), c.result) << bundle;
        EXPECT_EQ(version, c.version) << bundle;
    }
}

TEST(SharedObjectTest, ThingsThatAreNoBundleFail)
{
    Kovalen::Test::TempDir dir;
    BundleBuilder(dir / "Real.app").Version("1.2.3").Write();
    Kovalen::Test::WriteFile(dir / "file.app", "not a folder");
    boost::filesystem::create_directories(dir / "NoPlist.app" / "Contents");
    boost::filesystem::create_directories(dir / "Garbage.app" / "Contents");
    Kovalen::Test::WriteFile(dir / "Garbage.app" / "Contents" / "Info.plist",
                             "<?xml version=\"1.0\"?><plist><dic");
    boost::filesystem::create_directories(dir / "BinaryGarbage.app" / "Contents");
    Kovalen::Test::WriteFile(dir / "BinaryGarbage.app" / "Contents" / "Info.plist",
                             std::string("bplist00\xff\xff\x00\x01", 12) + std::string(40, '\xff'));
    boost::filesystem::create_directories(dir / "Array.app" / "Contents");
    Kovalen::Test::WriteFile(
        dir / "Array.app" / "Contents" / "Info.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>1.2.3</string></array>"
        "</plist>");
    boost::filesystem::create_directories(dir / "Empty.app" / "Contents");
    Kovalen::Test::WriteFile(dir / "Empty.app" / "Contents" / "Info.plist", "");
    boost::filesystem::create_directories(dir / "PlistFolder.app" / "Contents" / "Info.plist");

    for (const std::string name : {"missing.app", "file.app", "NoPlist.app", "Garbage.app",
                                   "BinaryGarbage.app", "Array.app", "Empty.app", "PlistFolder.app", ""})
    {
        std::string version = "untouched";
        const std::string path = name.empty() ? std::string() : (dir / name).string();
        EXPECT_FALSE(SharedObject::GetBundleVersionMac(path, version)) << name;
        EXPECT_EQ(version, "untouched") << name;
    }
    std::string version;
    EXPECT_TRUE(SharedObject::GetBundleVersionMac((dir / "Real.app").string(), version));
    EXPECT_EQ(version, "1.2.3");
}
