#include "Scanner.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <string>
#include <vector>

#include "BundleBuilder.h"
#include "JsonReader.h"
#include "LogCapture.h"
#include "TempDir.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::BundleBuilder;
using Kovalen::Test::LogCapture;
using Strings = std::vector<std::string>;

namespace
{
// A definition file in a fresh folder, with "$DIR" in the text replaced by that folder.
class Definition
{
public:
    explicit Definition(const std::string& json)
    {
        std::string text = json;
        for (std::size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at))
            text.replace(at, 4, mDir.Path().string());
        Kovalen::Test::WriteFile(Path(), text);
    }
    std::string Path() const { return (mDir / "scanner.json").string(); }
    boost::filesystem::path operator/(const std::string& name) const { return mDir / name; }

private:
    Kovalen::Test::TempDir mDir;
};
} // namespace

TEST(ScannerTest, MixedRulesDuplicateSkusAndBadElements)
{
    Definition definition(R"({"scanner": [
        {"name": "Product", "sku": "PRODUCT_SKU", "rules": [
            {"file": "$DIR/Missing.app"},
            {"file": "$DIR/Product.app", "regkey": ["SOFTWARE\\Maker\\Product", "Version"]},
            {},
            {"regkey": ["SOFTWARE\\Maker\\Product", "Version", "Alt"], "file": "$DIR/Product.app"},
            {"regkey": ["only one"]},
            {"regkey": ["a", "b", "c", "d"]},
            {"registry": "x"}
        ]},
        {"sku": "NAMELESS", "rules": []},
        {"name": "No Sku", "rules": []},
        {"name": "No Rules", "sku": "NO_RULES"},
        "not an object",
        {"name": "Product again", "sku": "PRODUCT_SKU", "rules": [{"file": "$DIR/Other.app"}]},
        {"name": "Nothing usable", "sku": "EMPTY", "rules": [{"unknown": 1}]}
    ]})");

    LogCapture capture({{"update_manager", ELogLevel::Debug}});
    Scanner scanner(definition.Path());
    EXPECT_TRUE(scanner.IsInitialized());
    EXPECT_TRUE(scanner.HasDefinition("PRODUCT_SKU"));
    EXPECT_TRUE(scanner.HasDefinition("EMPTY"));
    EXPECT_FALSE(scanner.HasDefinition("NAMELESS"));
    EXPECT_FALSE(scanner.HasDefinition("NO_RULES"));
    EXPECT_FALSE(scanner.HasDefinition("product_sku"));
    EXPECT_EQ(capture.Messages("update_manager"),
              (Strings{"Missing a string in RegkeyVersionFinder definition in json 'regkey'",
                       "Could not add Unknown Rule 'regkey'",
                       "Missing a string in RegkeyVersionFinder definition in json 'regkey'",
                       "Could not add Unknown Rule 'regkey'", "Could not add Unknown Rule 'registry'",
                       "3 scan rules to find PRODUCT_SKU",
                       "Bad scanner definition for product '': No such node (name)",
                       "Bad scanner definition for product 'No Sku': No such node (sku)",
                       "Bad scanner definition for product 'No Rules': No such node (rules)",
                       "Bad scanner definition for product '': No such node (name)",
                       "4 scan rules to find PRODUCT_SKU", "Could not add Unknown Rule 'unknown'",
                       "0 scan rules to find EMPTY"}));
}

TEST(ScannerTest, ScanFindsTheFirstReadableRule)
{
    Definition definition(R"({"scanner": [
        {"name": "Product", "sku": "PRODUCT_SKU", "rules": [
            {"file": "$DIR/Missing.app"}, {"regkey": ["K", "V"]}, {"file": "$DIR/Product.app"}]},
        {"name": "Absent", "sku": "ABSENT", "rules": [{"file": "$DIR/Absent.app"}]},
        {"name": "Broken", "sku": "BROKEN", "rules": [{"file": "$DIR/Broken.app"}]},
        {"name": "Partial", "sku": "PARTIAL", "rules": [{"file": "$DIR/Partial.app"}, {"file": "$DIR/Gone.app"}]}
    ]})");
    BundleBuilder(definition / "Product.app")
        .Version("2.0.1")
        .WithFormat(BundleBuilder::Format::Binary)
        .Write();
    BundleBuilder(definition / "Broken.app").NoVersion().Write();
    BundleBuilder(definition / "Partial.app").Version("1.2.3.x").Write();
    Scanner scanner(definition.Path());

    struct Case
    {
        std::string sku;
        std::pair<std::string, std::string> result;
    };
    const Case cases[] = {
        {"PRODUCT_SKU", {"PRODUCT_SKU", "2.0.1"}}, {"ABSENT", {"", ""}},    {"BROKEN", {"BROKEN", "unknown"}},
        {"PARTIAL", {"PARTIAL", "1.2.3"}},         {"UNDEFINED", {"", ""}},
    };
    for (const Case& c : cases)
    {
        LogCapture capture({{"update_manager", ELogLevel::Info}});
        EXPECT_EQ(scanner.Scan(c.sku), c.result) << c.sku;
        EXPECT_EQ(capture.Messages("update_manager"),
                  (Strings{"Searching for " + c.sku,
                           "Searching for Found " + c.result.first + "/" + c.result.second}));
    }

    LogCapture capture({{"update_manager", ELogLevel::Info}, {"timing", ELogLevel::Notice}});
    const std::map<std::string, std::string> all = scanner.Scan();
    EXPECT_EQ(all, (std::map<std::string, std::string>{
                       {"BROKEN", "unknown"}, {"PARTIAL", "1.2.3"}, {"PRODUCT_SKU", "2.0.1"}}));
    EXPECT_EQ(capture.Messages("update_manager"), Strings{"Complete Scan"});
    const Strings timing = capture.Messages("timing");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_EQ(timing[0].rfind("Complete Scan : ", 0), 0u) << timing[0];
    EXPECT_EQ(timing[0].substr(timing[0].size() - 3), " ms") << timing[0];
}

TEST(ScannerTest, DefinitionFilesThatCannotBeUsed)
{
    Kovalen::Test::TempDir dir;
    Kovalen::Test::WriteFile(dir / "truncated.json", R"({"scanner": [{"name": "P", "sku": "P", "ru)");
    Kovalen::Test::WriteFile(dir / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
    Kovalen::Test::WriteFile(dir / "noscanner.json", R"({"products": []})");
    Kovalen::Test::WriteFile(dir / "array.json", R"([1, 2])");
    Kovalen::Test::WriteFile(dir / "scalar.json", R"({"scanner": "text"})");

    struct Case
    {
        std::string path;
        bool loaded;
        ELogLevel level;
        std::string messageStart; // empty: no message
    };
    const Case cases[] = {
        {(dir / "missing.json").string(), false, ELogLevel::Warning,
         "Could not find scanner definition file: " + (dir / "missing.json").string()},
        {"", false, ELogLevel::Error, " Caught exception while parsing json file : "},
        {(dir / "truncated.json").string(), false, ELogLevel::Error,
         " Caught exception while parsing json file " + (dir / "truncated.json").string() + ": "},
        {(dir / "deep.json").string(), false, ELogLevel::Error,
         " Caught exception while parsing json file " + (dir / "deep.json").string() + ": "},
        {dir.Path().string(), false, ELogLevel::Error,
         " Caught exception while parsing json file " + dir.Path().string() + ": "},
        {(dir / "noscanner.json").string(), true, ELogLevel::Error,
         "'scanner' node not found in scanner definition file: No such node (scanner)"},
        {(dir / "array.json").string(), true, ELogLevel::Error,
         "'scanner' node not found in scanner definition file: No such node (scanner)"},
        {(dir / "scalar.json").string(), true, ELogLevel::Error, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        // Only messages at the expected level pass, so the level is checked as well.
        LogCapture capture({{"update_manager", c.level}});
        Scanner scanner(c.path);
        EXPECT_EQ(scanner.IsInitialized(), c.loaded);
        const Strings messages = capture.Messages("update_manager");
        if (c.messageStart.empty())
        {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].substr(0, c.messageStart.size()), c.messageStart);
        EXPECT_TRUE(scanner.Scan().empty());
    }
}

TEST(ScannerTest, FirstMemberCountsAmongDuplicateKeysAndValuesReadAsText)
{
    Definition definition(R"({"scanner": [
        {"name": "Numbers", "sku": 12345, "sku": "SECOND", "rules": {"a": {"file": "$DIR/A.app"}}, "rules": []}
    ], "scanner": []})");
    BundleBuilder(definition / "A.app").Version("3.2.1").Write();
    LogCapture capture({{"update_manager", ELogLevel::Info}});
    Scanner scanner(definition.Path());
    EXPECT_TRUE(scanner.HasDefinition("12345"));
    EXPECT_FALSE(scanner.HasDefinition("SECOND"));
    EXPECT_EQ(scanner.Scan("12345"), std::make_pair(std::string("12345"), std::string("3.2.1")));
    EXPECT_EQ(capture.Messages("update_manager").front(), "1 scan rules to find 12345");
}

TEST(ScannerTest, AddProductAppendsToAnExistingSet)
{
    Scanner scanner("");
    EXPECT_FALSE(scanner.IsInitialized());
    boost::property_tree::ptree rules;
    JsonReader::Read(R"([{"file": "/nonexistent/A.app"}, {"regkey": ["K", "V", "W"]}])", rules);

    LogCapture capture({{"update_manager", ELogLevel::Info}});
    scanner.AddProduct("SKU", rules);
    scanner.AddProduct("SKU", rules);
    EXPECT_EQ(capture.Messages("update_manager"),
              (Strings{"2 scan rules to find SKU", "4 scan rules to find SKU"}));
    EXPECT_TRUE(scanner.HasDefinition("SKU"));
    EXPECT_EQ(scanner.Scan("SKU"), std::make_pair(std::string(), std::string()));
}
