#include "ProductResources.h"

#include <gtest/gtest.h>

#include <string>

#include "JsonReader.h"
#include "LogCapture.h"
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
        LogCapture capture({{"update_manager", ELogLevel::Debug}});
        const ProductResources resources(answer);
        const std::vector<std::string> messages = capture.Messages("update_manager");
        EXPECT_EQ(resources.IsValidResources(), c.valid);
        const std::vector<std::string> expected =
            c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message};
        EXPECT_EQ(messages, expected);
        if (c.valid)
        {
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
    EXPECT_EQ(capture.Messages("update_manager"),
              std::vector<std::string>{"Invalid resources: got 1 while total indicates 3"});
}

TEST(ProductResourcesTest, OnlyTheFirstEntryIsKeptAndInitResets)
{
    ProductResources resources(
        Parse("{\"total\":2,\"resources\":[{\"product_sku\":\"OTHER\"},{\"product_sku\":\"WANTED\"}]}"));
    ASSERT_TRUE(resources.IsValidResources());
    EXPECT_EQ(resources.GetProductProperties().get<std::string>("product_sku"), "OTHER");

    resources.Init(Parse("{\"total\":0,\"resources\":[]}"));
    EXPECT_FALSE(resources.IsValidResources());
    EXPECT_TRUE(resources.GetProductProperties().empty());
}

TEST(ProductResourcesTest, CreatePathJoinsThePartsUnescaped)
{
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
    EXPECT_EQ(capture.Stop(), "+ :  {\n"
                              " +product_sku : SKU {\n"
                              " }\n"
                              " +links :  {\n"
                              "  +href : h {\n"
                              "  }\n"
                              " }\n"
                              "}\n");
}
