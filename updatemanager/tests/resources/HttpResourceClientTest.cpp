#include "HttpResourceClient.h"

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>

#include "HttpTestServer.h"
#include "LogCapture.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::AnyStartsWith;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::LogCapture;
using Resource = Kovalen::Test::HttpTestServer::Resource;

namespace
{

const char* const kDocument =
    R"({"name": "Product", "version": "2.1.0", "os": ["10.15", "11"], "size": 1234})";

} // namespace

TEST(HttpResourceClientTest, ParsesDocumentsIntoTree)
{
    HttpTestServer server;
    server.Serve("/api/one", kDocument);
    server.Serve("/api/two", R"({"name": "Other"})");
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(client.Get(server.Url("/api/one"), tree, {}));
    EXPECT_EQ(client.GetResult(), kResultComplete);
    EXPECT_EQ(tree.get<std::string>("name"), "Product");
    EXPECT_EQ(tree.get<std::string>("size"), "1234");
    EXPECT_EQ(tree.get_child("os").size(), 2u);

    // The second document replaces the first.
    ASSERT_TRUE(client.Get(server.Url("/api/two"), tree, {}));
    EXPECT_EQ(tree.get<std::string>("name"), "Other");
    EXPECT_FALSE(tree.get_optional<std::string>("version"));
}

TEST(HttpResourceClientTest, RefusesBadAnswersAndKeepsTree)
{
    struct Case
    {
        const char* name;
        Resource resource;
        HttpResult result;
        const char* errorLine; // beginning of the one "web" error line, or null for none
        bool parsed = false;
    };
    auto make = [](std::string body, int status = 200)
    {
        Resource resource;
        resource.body = std::move(body);
        resource.status = status;
        return resource;
    };
    Resource noLength = make(kDocument);
    noLength.contentLength = "";
    Resource cut = make(kDocument);
    cut.cutAfter = 10;
    Resource hugeLength = make("{}");
    hugeLength.contentLength = "99999999999";
    hugeLength.endless = true;
    Resource garbageLength = make("{}");
    garbageLength.contentLength = "12abc";

    std::vector<Case> cases = {
        {"empty body", make(""), kResultComplete, "Invalid json format Response: "},
        {"syntax error", make(R"({"name": )"), kResultComplete, "Invalid json format Response: "},
        {"not json", make("<html>x</html>"), kResultComplete, "Invalid json format Response: "},
        {"no Content-Length", noLength, kResultComplete, "Invalid json format Response: "},
        {"404", make(kDocument, 404), kResultNone, nullptr},
        {"cut short", cut, kResultInterrupted, nullptr},
        {"garbage Content-Length", garbageLength, kResultConnectionError, "Error connecting to "},
        {"announced 100 GB", hugeLength, kResultError, "Response too large: "},
        {"50 MiB", make("[\"" + std::string(50 << 20, 'a') + "\"]"), kResultError, "Response too large: "},
        {"deeply nested", make(std::string(1000000, '[') + std::string(1000000, ']')), kResultComplete,
         "Invalid json format Response: "},
        {"nested in strings is fine", make(R"({"a": "[[[[{{{{\"[[["})"), kResultComplete, nullptr, true},
    };
    HttpTestServer server;
    for (const Case& c : cases)
    {
        server.Serve("/doc", c.resource);
        LogCapture capture({{"web", ELogLevel::Info}});
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        tree.put("kept", "yes");
        const bool parsed = client.Get(server.Url("/doc"), tree, {});
        EXPECT_EQ(client.GetResult(), c.result) << c.name;
        EXPECT_EQ(parsed, c.parsed) << c.name;
        EXPECT_EQ(tree.get_optional<std::string>("kept"),
                  c.parsed ? boost::none : boost::make_optional<std::string>("yes"))
            << c.name;
        const auto messages = capture.Messages("web");
        if (c.errorLine == nullptr)
        {
            EXPECT_TRUE(messages.empty()) << c.name;
        }
        else
        {
            ASSERT_EQ(messages.size(), 1u) << c.name;
            EXPECT_TRUE(AnyStartsWith(messages, c.errorLine)) << c.name << ": " << messages[0];
        }
    }
}

TEST(HttpResourceClientTest, ReportsConnectionFailureAndThrowsOnBadUrl)
{
    std::uint16_t port = 0;
    {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = socket.address().port();
    }
    HttpResourceClient client;
    boost::property_tree::ptree tree;
    EXPECT_FALSE(client.Get("http://127.0.0.1:" + std::to_string(port) + "/doc", tree, {}));
    EXPECT_EQ(client.GetResult(), kResultConnectionError);
    EXPECT_THROW(client.Get("http://127.0.0.1:99999999/doc", tree, {}), Poco::SyntaxException);
}

TEST(HttpResourceClientTest, SlowDocumentEndsAtTheDeadline)
{
    const std::string document = R"({"name": ")" + std::string(280, 'x') + R"("})";
    struct Case
    {
        const char* name;
        std::chrono::milliseconds pause; // after every 30 bytes
        bool parsed;
    };
    const Case cases[] = {
        {"within the deadline", std::chrono::milliseconds(20), true},
        {"dripped past it", std::chrono::milliseconds(500), false},
    };
    HttpTestServer server;
    for (const Case& c : cases)
    {
        Resource slow;
        slow.body = document;
        slow.drip = c.pause;
        slow.dripChunk = 30;
        server.Serve("/doc", slow);
        LogCapture capture({{"web", ELogLevel::Info}});
        HttpResourceClient client(std::chrono::seconds(1));
        boost::property_tree::ptree tree;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Get(server.Url("/doc"), tree, {}), c.parsed) << c.name;
        // The whole body would take 5 s at the slow pace.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << c.name;
        const auto messages = capture.Messages("web");
        if (c.parsed)
        {
            EXPECT_TRUE(messages.empty()) << c.name;
        }
        else
        {
            EXPECT_NE(client.GetResult(), kResultComplete);
            EXPECT_EQ(messages, std::vector<std::string>{"No complete answer from " + server.Url("/doc") +
                                                         " within 1000 ms"});
        }
    }
}
