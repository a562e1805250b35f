/*
 * Tests ProductDescriptionFactory::Create, which fills a ProductDescription from one product's
 * property tree. The Create helper captures stdout around the call, because the factory prints a
 * missing required key as the ptree_error text. It returns the result flag, the description and
 * that printed text. CompleteWith starts from kComplete and replaces or removes one key, so each
 * case varies a single field.
 */
#include "ProductDescriptionFactory.h"

#include <gtest/gtest.h>

#include <string>

#include "JsonReader.h"
#include "StdoutCapture.h"

using namespace Kovalen::UpdateManager;
using boost::property_tree::ptree;

namespace
{
ptree Parse(const std::string& json)
{
    ptree tree;
    JsonReader::Read(json, tree);
    return tree;
}

// Every field the factory reads is present, "unused" checks that extra keys are ignored, and size
// needs more than 32 bits.
const char* const kComplete = R"({
    "product_sku": "SKU",
    "name": "Product",
    "permalink": "http://127.0.0.1/Product.dmg",
    "version": "1.2.3",
    "links": {"product_page": {"href": "http://127.0.0.1/page"}},
    "resources_site_link": "http://127.0.0.1/site",
    "platform_min_version": "10.9",
    "platform_max_version": "10.13",
    "platform_display_version": "10.9 or later",
    "size": 12345678901,
    "checksum": "0123456789abcdef0123456789abcdef",
    "unused": [1, 2]
})";

struct Outcome
{
    bool created;
    ProductDescription description;
    std::string output;
};

Outcome Create(const ptree& properties, const std::string& sku = "SKU")
{
    Outcome outcome;
    // Capture stops only after Create returns, so exactly the factory's own output is collected.
    Kovalen::Test::StdoutCapture capture;
    ProductDescriptionFactory factory;
    outcome.created = factory.Create(sku, "not_installed", properties, outcome.description);
    outcome.output = capture.Stop();
    return outcome;
}

ptree CompleteWith(const std::string& key, const std::string& jsonValue)
{
    ptree properties = Parse(kComplete);
    // An empty jsonValue removes the key. Otherwise the value is parsed inside {"v":...}, so
    // scalars, arrays and objects can all be substituted.
    if (jsonValue.empty())
        properties.erase(key);
    else
        properties.put_child(key, Parse("{\"v\":" + jsonValue + "}").get_child("v"));
    return properties;
}
} // namespace

TEST(ProductDescriptionFactoryTest, ReadsEveryField)
{
    const Outcome outcome = Create(Parse(kComplete));
    ASSERT_TRUE(outcome.created);
    EXPECT_EQ(outcome.output, "");
    const ProductDescription& d = outcome.description;
    // localVersion comes from Create's second argument, not from the properties.
    EXPECT_EQ(d.localVersion, "not_installed");
    EXPECT_EQ(d.name, "Product");
    EXPECT_EQ(d.sku, "SKU");
    EXPECT_EQ(d.version, "1.2.3");
    EXPECT_EQ(d.permalink, "http://127.0.0.1/Product.dmg");
    EXPECT_EQ(d.productPage, "http://127.0.0.1/page");
    EXPECT_EQ(d.platformMinVersion, "10.9");
    EXPECT_EQ(d.platformMaxVersion, "10.13");
    EXPECT_EQ(d.platformDisplayVersion, "10.9 or later");
    EXPECT_EQ(d.size, 12345678901u);
    EXPECT_EQ(d.checksum, "0123456789abcdef0123456789abcdef");
}

TEST(ProductDescriptionFactoryTest, OptionalKeysDefaultToEmpty)
{
    // With no links, productPage takes resources_site_link, and the optional platform fields, size
    // and checksum stay empty or zero.
    const Outcome outcome = Create(Parse(
        R"({"product_sku":"SKU","name":"N","permalink":"P","version":"1.0","resources_site_link":"S"})"));
    ASSERT_TRUE(outcome.created);
    EXPECT_EQ(outcome.description.productPage, "S");
    EXPECT_EQ(outcome.description.platformMinVersion, "");
    EXPECT_EQ(outcome.description.platformMaxVersion, "");
    EXPECT_EQ(outcome.description.platformDisplayVersion, "");
    EXPECT_EQ(outcome.description.size, 0u);
    EXPECT_EQ(outcome.description.checksum, "");
}

TEST(ProductDescriptionFactoryTest, ProductPageFallsBackToSiteLink)
{
    struct Case
    {
        std::string links; // JSON value of "links", empty to drop it
        bool keepSiteLink;
        bool created;
        std::string productPage;
    };
    // A nonempty href wins even without the site link. An empty or nested href, no product_page,
    // non-object links or absent links fall back to resources_site_link. When that fallback is
    // needed and the site link is missing, Create fails.
    const Case cases[] = {
        {R"({"product_page":{"href":"H"}})", true, true, "H"},
        {R"({"product_page":{"href":"H"}})", false, true, "H"},
        {R"({"product_page":{"href":""}})", true, true, "http://127.0.0.1/site"},
        {R"({"product_page":{"href":""}})", false, false, ""},
        {R"({"other":1})", true, true, "http://127.0.0.1/site"},
        {R"({"other":1})", false, false, ""},
        {R"("a text")", true, true, "http://127.0.0.1/site"},
        {R"({"product_page":{"href":{"deep":1}}})", true, true, "http://127.0.0.1/site"},
        {"", true, true, "http://127.0.0.1/site"},
        {"", false, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.links + (c.keepSiteLink ? " with site link" : " without site link"));
        ptree properties = CompleteWith("links", c.links);
        if (!c.keepSiteLink)
            properties.erase("resources_site_link");
        const Outcome outcome = Create(properties);
        EXPECT_EQ(outcome.created, c.created);
        EXPECT_EQ(outcome.description.productPage, c.productPage);
        if (!c.created)
        {
            // The printed failure is the exception text plus a newline.
            EXPECT_EQ(outcome.output, "No such node (resources_site_link)\n");
        }
    }
}

TEST(ProductDescriptionFactoryTest, SizeIsZeroUnlessAWholeNumber)
{
    struct Case
    {
        std::string value;
        std::uint64_t size;
    };
    // size is read as an unsigned 64-bit whole number from a JSON number or a string. Fractions,
    // exponents, signs, trailing text, values past 18446744073709551615, booleans, null and
    // containers give 0, and Create still succeeds.
    const Case cases[] = {
        {"42", 42},
        {"\"42\"", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {"12.5", 0},
        {"1e3", 0},
        {"\"-1\"", 0},
        {"-1", 0},
        {"\"12abc\"", 0},
        {"\"\"", 0},
        {"true", 0},
        {"null", 0},
        {"[1]", 0},
        {"{\"a\":1}", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        const Outcome outcome = Create(CompleteWith("size", c.value));
        EXPECT_TRUE(outcome.created);
        EXPECT_EQ(outcome.description.size, c.size);
    }
}

TEST(ProductDescriptionFactoryTest, RequiredKeysAndSkuMismatch)
{
    struct Case
    {
        std::string key;
        std::string output;
        std::string nameAfterFailure;
    };
    // Keys are read in a fixed order, so what was read before the failure stays in the description.
    const Case cases[] = {
        {"product_sku", "No such node (product_sku)\n", ""},
        {"name", "No such node (name)\n", ""},
        {"permalink", "No such node (permalink)\n", "Product"},
        {"version", "No such node (version)\n", "Product"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.key);
        const Outcome outcome = Create(CompleteWith(c.key, ""));
        EXPECT_FALSE(outcome.created);
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_EQ(outcome.description.name, c.nameAfterFailure);
    }

    // The SKU must equal product_sku exactly, case and spaces included. A mismatch prints nothing
    // and leaves sku and localVersion empty.
    for (const std::string sku : {"sku", "SKU ", "OTHER", ""})
    {
        SCOPED_TRACE(sku);
        const Outcome outcome = Create(Parse(kComplete), sku);
        EXPECT_FALSE(outcome.created);
        EXPECT_EQ(outcome.output, "");
        EXPECT_EQ(outcome.description.sku, "");
        EXPECT_EQ(outcome.description.localVersion, "");
    }
}

TEST(ProductDescriptionFactoryTest, ValuesOfOtherTypesReadAsText)
{
    // The number 2 reads as the text "2", an object under name reads as its own empty value, and
    // checksum 123 reads as "123".
    ptree properties = CompleteWith("version", "2");
    properties.put_child("name", Parse(R"({"v":{"nested":"x"}})").get_child("v"));
    properties.put_child("checksum", Parse(R"({"v":123})").get_child("v"));
    const Outcome outcome = Create(properties);
    ASSERT_TRUE(outcome.created);
    EXPECT_EQ(outcome.description.version, "2");
    EXPECT_EQ(outcome.description.name, "");
    EXPECT_EQ(outcome.description.checksum, "123");
}
