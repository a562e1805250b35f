/*
 * Tests JsonReader's nesting guard and its two parse entry points. IsWithinDepthLimit counts
 * bracket depth outside string literals. Read refuses input that is too deep or malformed and
 * leaves the target tree unchanged. ReadFile reports a missing path or a directory as ptree_error.
 */
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <string>

#include "TempDir.h"

using namespace Kovalen::UpdateManager;
using boost::property_tree::ptree;

TEST(JsonReaderTest, RefusesDeepNestingButNotBracketsInStrings)
{
    const int limit = JsonReader::kMaxDepth;
    // With limit N, N openers followed by N closers reach exactly depth N; one more pair goes past
    // the limit.
    const std::string atLimit = std::string(limit, '[') + std::string(limit, ']');
    const std::string overLimit = std::string(limit + 1, '[') + std::string(limit + 1, ']');
    EXPECT_TRUE(JsonReader::IsWithinDepthLimit(atLimit));
    EXPECT_FALSE(JsonReader::IsWithinDepthLimit(overLimit));
    // Brackets inside a quoted string don't count, so 1000 '[' in quotes stays within the limit.
    EXPECT_TRUE(JsonReader::IsWithinDepthLimit("[\"" + std::string(1000, '[') + "\"]"));
    EXPECT_TRUE(JsonReader::IsWithinDepthLimit("[\"\\\"" + std::string(1000, '{') + "\"]"));
    // Here the escape is a backslash pair, so the quote after it closes the string and the 1000
    // braces count as nesting.
    EXPECT_FALSE(JsonReader::IsWithinDepthLimit("[\"\\\\\"" + std::string(1000, '{')));
    // Stray closers at the start must not lower the depth and let extra openers through.
    EXPECT_FALSE(JsonReader::IsWithinDepthLimit(std::string(5, ']') + std::string(limit + 1, '{')));

    ptree tree;
    tree.put("kept", "yes");
    // Both failures throw before the tree changes, so "kept" survives them.
    EXPECT_THROW(JsonReader::Read(std::string(1000000, '['), tree), boost::property_tree::ptree_error);
    EXPECT_THROW(JsonReader::Read("{\"a\":", tree), boost::property_tree::ptree_error);
    EXPECT_EQ(tree.get<std::string>("kept"), "yes");

    // A successful Read replaces the tree instead of merging into it.
    JsonReader::Read(atLimit, tree);
    EXPECT_FALSE(tree.count("kept"));
}

TEST(JsonReaderTest, ReadsFilesAndReportsMissingOnes)
{
    Kovalen::Test::TempDir dir;
    Kovalen::Test::WriteFile(dir / "a.json", "{\"a\":{\"b\":\"c\"}}");
    ptree tree;
    JsonReader::ReadFile(dir / "a.json", tree);
    EXPECT_EQ(tree.get<std::string>("a.b"), "c");
    EXPECT_THROW(JsonReader::ReadFile(dir / "missing.json", tree), boost::property_tree::ptree_error);
    EXPECT_THROW(JsonReader::ReadFile(dir.Path(), tree), boost::property_tree::ptree_error);
}
