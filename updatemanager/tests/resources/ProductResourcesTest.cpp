/*
 * Tests ProductResources, which checks the answer's envelope of a "total" count and a "resources"
 * collection and keeps the first entry as the product properties. Each rejected envelope writes
 * one line to the update_manager log category, which LogCapture collects, and leaves the
 * properties empty. The last test runs raw text through JsonReader, ProductResources and
 * ProductDescriptionFactory in turn. It shows that each bad answer stops at a known stage.
 */
#include "ProductResources.h"

#include <gtest/gtest.h>

#include <string>

#include "JsonReader.h"
#include "LogCapture.h"
#include "ProductDescriptionFactory.h"
#include "StdoutCapture.h"

using namespace Kovalen::UpdateManager;
using boost::property_tree::ptree;
using Kovalen::Test::LogCapture;

namespace
{
ptree Parse(const std::string& json)
{
    ptree tree;
    JsonReader::Read(json, tree);
    return tree;
}

// Entries(2) gives {"product_sku":"SKU0"},{"product_sku":"SKU1"}, comma-separated and without
// brackets.
std::string Entries(int count)
{
    std::string entries;
    for (int index = 0; index < count; ++index)
        entries += std::string(index ? "," : "") + "{\"product_sku\":\"SKU" + std::to_string(index) + "\"}";
    return entries;
}
} // namespace

TEST(ProductResourcesTest, EnvelopeCountMustMatchTotal)
{
    struct Case
    {
        std::string json;
        bool valid;
        std::string message; // the one log line expected, empty for none
    };
    // total may be a number or a numeric string, and resources may be an array or an object; the
    // count must equal total. Empty or non-container resources is "Resource is empty" whatever
    // total says. A total that won't convert to int fails conversion, and a missing total is
    // reported before a missing resources.
    const Case cases[] = {
        {"{\"total\":1,\"resources\":[" + Entries(1) + "]}", true, ""},
        {"{\"total\":2,\"resources\":[" + Entries(2) + "]}", true, ""},
        {"{\"total\":\"1\",\"resources\":[" + Entries(1) + "]}", true, ""},
        {"{\"total\":1,\"resources\":{\"first\":{\"product_sku\":\"SKU0\"}}}", true, ""},
        {"{\"total\":2,\"resources\":[" + Entries(3) + "]}", false,
         "Invalid resources: got 3 while total indicates 2"},
        {"{\"total\":-1,\"resources\":[" + Entries(1) + "]}", false,
         "Invalid resources: got 1 while total indicates -1"},
        {"{\"total\":0,\"resources\":[]}", false, "Resource is empty"},
        {"{\"total\":5,\"resources\":[]}", false, "Resource is empty"},
        {"{\"total\":1,\"resources\":\"text\"}", false, "Resource is empty"},
        {"{\"total\":1.5,\"resources\":[" + Entries(1) + "]}", false,
         "Error in resource parsing: conversion of data to type \"i\" failed"},
        {"{\"total\":99999999999,\"resources\":[" + Entries(1) + "]}", false,
         "Error in resource parsing: conversion of data to type \"i\" failed"},
        {"{\"resources\":[" + Entries(1) + "]}", false, "Error in resource parsing: No such node (total)"},
        {"{\"total\":1}", false, "Error in resource parsing: No such node (resources)"},
        {"[]", false, "Error in resource parsing: No such node (total)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        const ptree answer = Parse(c.json);
        // At Debug level every message of the category is recorded, warnings included.
        LogCapture capture({{"update_manager", ELogLevel::Debug}});
        const ProductResources resources(answer);
        const std::vector<std::string> messages = capture.Messages("update_manager");
        EXPECT_EQ(resources.IsValidResources(), c.valid);
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(messages, expected);
        if (c.valid)
        {
            // On success the properties are the first entry.
            EXPECT_EQ(resources.GetProductProperties().get<std::string>("product_sku"), "SKU0");
        }
        else
        {
            EXPECT_TRUE(resources.GetProductProperties().empty());
        }
    }
}

TEST(ProductResourcesTest, LogLevelsOfTheEnvelopeFailures)
{
    // The empty answer is a warning, the others are errors: with the category at "error" only
    // the errors remain.
    LogCapture capture({{"update_manager", ELogLevel::Error}});
    ProductResources empty(Parse("{\"total\":0,\"resources\":[]}"));
    ProductResources mismatch(Parse("{\"total\":3,\"resources\":[" + Entries(1) + "]}"));
    // Only the mismatch error passes the Error filter; the empty-answer warning is dropped.
    EXPECT_EQ(capture.Messages("update_manager"),
              std::vector<std::string>{"Invalid resources: got 1 while total indicates 3"});
}

TEST(ProductResourcesTest, OnlyTheFirstEntryIsKeptAndInitResets)
{
    // No SKU filtering happens here: the first entry is kept even when a later one is the wanted
    // product.
    ProductResources resources(
        Parse("{\"total\":2,\"resources\":[{\"product_sku\":\"OTHER\"},{\"product_sku\":\"WANTED\"}]}"));
    ASSERT_TRUE(resources.IsValidResources());
    EXPECT_EQ(resources.GetProductProperties().get<std::string>("product_sku"), "OTHER");

    // Init with a failing answer clears both the validity and the earlier properties.
    resources.Init(Parse("{\"total\":0,\"resources\":[]}"));
    EXPECT_FALSE(resources.IsValidResources());
    EXPECT_TRUE(resources.GetProductProperties().empty());
}

TEST(ProductResourcesTest, CreatePathJoinsThePartsUnescaped)
{
    // Parts are joined with '/' and not escaped, so an empty SKU gives a double slash and a '/' in
    // the SKU adds a path segment.
    EXPECT_EQ(ProductResources::CreatePath("SKU", "mac", "latest"), "/api/resources/soft/SKU/mac/latest");
    EXPECT_EQ(ProductResources::CreatePath("", "mac", "latest"), "/api/resources/soft//mac/latest");
    EXPECT_EQ(ProductResources::CreatePath("a/b c", "mac", "latest"), "/api/resources/soft/a/b c/mac/latest");
}

TEST(ProductResourcesTest, ShowPrintsTheTreeIndented)
{
    ProductResources resources(
        Parse("{\"total\":1,\"resources\":[{\"product_sku\":\"SKU\",\"links\":{\"href\":\"h\"}}]}"));
    Kovalen::Test::StdoutCapture capture;
    resources.Show();
    // Each node prints as "+key : value {" and a closing "}", with children indented one space per
    // level; the root has an empty key and value.
    EXPECT_EQ(capture.Stop(), "+ :  {\n"
                              " +product_sku : SKU {\n"
                              " }\n"
                              " +links :  {\n"
                              "  +href : h {\n"
                              "  }\n"
                              " }\n"
                              "}\n");
}

TEST(ProductResourcesTest, BadAnswersEndAsInvalidOrFalseNeverAsACrash)
{
    enum class Outcome
    {
        NotJson,
        Invalid,
        NotCreated,
        Created
    };
    struct Case
    {
        const char* name;
        std::string json;
        Outcome outcome;
        std::uint64_t size;
        std::uint64_t versionNumber;
    };
    const std::string entry = R"("product_sku":"SKU","name":"N","permalink":"P","resources_site_link":"S")";
    // Parse failures end as NotJson, including truncated or non-JSON text, excess depth, invalid
    // UTF-8 and lone surrogates. A bad total or resources ends as Invalid. An entry without
    // readable required keys ends as NotCreated. A bad size or version only yields 0.
    const Case cases[] = {
        {"truncated", R"({"total":1,"resources":[{"product_sku":"SK)", Outcome::NotJson, 0, 0},
        {"not JSON", "<html>502 Bad Gateway</html>", Outcome::NotJson, 0, 0},
        {"empty", "", Outcome::NotJson, 0, 0},
        {"deeply nested", R"({"total":1,"resources":)" + std::string(100000, '['), Outcome::NotJson, 0, 0},
        {"total is an object", R"({"total":{"n":1},"resources":[{}]})", Outcome::Invalid, 0, 0},
        {"total is huge", R"({"total":1e400,"resources":[{}]})", Outcome::Invalid, 0, 0},
        {"resources is a number", R"({"total":1,"resources":7})", Outcome::Invalid, 0, 0},
        {"entry is a number", R"({"total":1,"resources":[7]})", Outcome::NotCreated, 0, 0},
        {"key with a zero byte", "{\"total\":1,\"resources\":[{\"product\\u0000sku\":\"SKU\"}]}",
         Outcome::NotCreated, 0, 0},
        {"size -1", "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"1.0\",\"size\":\"-1\"}]}",
         Outcome::Created, 0, 1ull << 48},
        {"size 1e3", "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"1.0\",\"size\":1e3}]}",
         Outcome::Created, 0, 1ull << 48},
        {"size huge",
         "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"1.0\",\"size\":99999999999999999999}]}",
         Outcome::Created, 0, 1ull << 48},
        {"version 99999.1",
         "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"99999.1\",\"size\":7}]}", Outcome::Created,
         7, 0},
        {"version is an array", "{\"total\":1,\"resources\":[{" + entry + ",\"version\":[1,2]}]}",
         Outcome::Created, 0, 0},
        {"invalid UTF-8", "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"1.\xff\"}]}",
         Outcome::NotJson, 0, 0},
        {"lone surrogate", "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"1.\\ud800\"}]}",
         Outcome::NotJson, 0, 0},
        {"odd but valid key and version",
         "{\"total\":1,\"resources\":[{" + entry + ",\"version\":\"1.\xc3\xa9\",\"\\u0001\xc3\xa9.\":1}]}",
         Outcome::Created, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ptree answer;
        try
        {
            // Every parse failure throws ptree_error, so the case must expect NotJson and goes no
            // further.
            JsonReader::Read(c.json, answer);
        }
        catch (const boost::property_tree::ptree_error&)
        {
            EXPECT_EQ(c.outcome, Outcome::NotJson);
            continue;
        }
        const ProductResources resources(answer);
        if (!resources.IsValidResources())
        {
            EXPECT_EQ(c.outcome, Outcome::Invalid);
            continue;
        }
        ProductDescription description;
        // Stdout is captured around Create and discarded; only the return value and the
        // description are checked.
        Kovalen::Test::StdoutCapture stdoutCapture;
        const bool created = ProductDescriptionFactory().Create(
            "SKU", "not_installed", resources.GetProductProperties(), description);
        stdoutCapture.Stop();
        EXPECT_EQ(created ? Outcome::Created : Outcome::NotCreated, c.outcome);
        EXPECT_EQ(description.size, c.size);
        // For example, 1ull << 48 is Packed(1, 0), the value of version "1.0".
        EXPECT_EQ(ProductDescription::StringVersionToInt(description.version), c.versionNumber);
    }
}
