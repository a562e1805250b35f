#include "HttpClient.h"

#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>

#include <sstream>

#include "HttpTestServer.h"
#include "LogCapture.h"
#include "TestCertificate.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::AnyStartsWith;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::LogCapture;
using Resource = Kovalen::Test::HttpTestServer::Resource;

namespace
{

std::string Bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Runs one whole transfer into out; returns whether setup succeeded.
bool Transfer(HttpClient& client, const std::string& url, std::ostream& out)
{
    client.Setup(url);
    if (!client.HasSetupSucceeded())
        return false;
    while (client.HasBytesToRead())
        client.Read(out);
    return true;
}

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t ClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = socket.address().port();
    socket.close();
    return port;
}

std::string Base64(const std::string& text)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << text;
    encoder.close();
    return out.str();
}

} // namespace

TEST(HttpClientTest, AppliesDefaultSchemeAndRequestTarget)
{
    HttpTestServer server;
    server.Serve("/file.dmg", "data");
    server.Serve("/", "root");
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const std::pair<std::string, std::string> cases[] = {
        {host + "/file.dmg", "data"},
        {"HTTP://" + host + "/file.dmg", "data"},
        {"http://" + host, "root"},
        {"http://" + host + "/file.dmg?x=1&y=2", "data"},
    };
    HttpClient client;
    for (const auto& [url, body] : cases)
    {
        std::ostringstream out;
        ASSERT_TRUE(Transfer(client, url, out)) << url;
        EXPECT_EQ(client.GetResult(), kResultComplete) << url;
        EXPECT_EQ(out.str(), body) << url;
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].target, "/");
    EXPECT_EQ(requests[3].target, "/file.dmg?x=1&y=2");
    EXPECT_THROW(client.Setup("http://127.0.0.1:99999999/x"), Poco::SyntaxException);
}

TEST(HttpClientTest, AsksForRangeFromStartingPosition)
{
    HttpTestServer server;
    const std::string body = Bytes(3000);
    server.Serve("/file", body);
    HttpClient client;

    std::ostringstream whole;
    ASSERT_TRUE(Transfer(client, server.Url("/file"), whole));
    EXPECT_EQ(whole.str(), body);
    EXPECT_EQ(client.GetTotalLenght(), 3000);
    EXPECT_EQ(client.GetPosition(), 3000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);

    // Appending to 1000 bytes already held: position and progress count them.
    std::ostringstream rest(body.substr(0, 1000), std::ios::ate);
    client.StartingAt(1000);
    ASSERT_TRUE(Transfer(client, server.Url("/file"), rest));
    EXPECT_EQ(client.GetResult(), kResultComplete);
    EXPECT_EQ(rest.str(), body);
    EXPECT_EQ(client.GetTotalLenght(), 3000);
    EXPECT_EQ(client.GetBodyOffset(), 1000);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[1].range, "bytes=1000-");
}

TEST(HttpClientTest, WholeBodyForRangeRequestStartsAtZero)
{
    HttpTestServer server;
    Resource resource;
    resource.body = Bytes(500);
    resource.ranges = false;
    server.Serve("/file", resource);
    HttpClient client;
    client.StartingAt(200);
    std::ostringstream out;
    ASSERT_TRUE(Transfer(client, server.Url("/file"), out));
    EXPECT_EQ(client.GetResult(), kResultComplete);
    EXPECT_EQ(client.GetBodyOffset(), 0);
    EXPECT_EQ(client.GetResourceLength(), 500);
    EXPECT_EQ(client.GetTotalLenght(), 700) << "starting position + content length";
    EXPECT_EQ(out.str(), resource.body);
}

TEST(HttpClientTest, PartialAnswerTellsWhereItsBodyStarts)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> contentRange; // nothing: the header is left out
        bool setupSucceeded;
        HttpResult result;
        std::int64_t bodyOffset;
    };
    const Case cases[] = {
        {"where asked", "bytes 200-499/500", true, kResultNone, 200},
        {"from the start", "bytes 0-499/500", true, kResultNone, 0},
        {"elsewhere", "bytes 100-499/500", true, kResultNone, 100},
        {"no header", std::nullopt, true, kResultNone, 200},
        {"unreadable", "bytes */500", false, kResultError, 200},
        {"no unit", "200-499/500", false, kResultError, 200},
    };
    HttpTestServer server;
    for (const Case& c : cases)
    {
        Resource resource;
        resource.status = 206;
        resource.body = Bytes(300);
        if (c.contentRange)
            resource.headers["Content-Range"] = *c.contentRange;
        server.Serve("/file", resource);
        LogCapture capture({{"web", ELogLevel::Info}});
        HttpClient client;
        client.StartingAt(200).Setup(server.Url("/file"));
        EXPECT_EQ(client.HasSetupSucceeded(), c.setupSucceeded) << c.name;
        EXPECT_EQ(client.GetResult(), c.result) << c.name;
        if (c.setupSucceeded)
        {
            EXPECT_EQ(client.GetBodyOffset(), c.bodyOffset) << c.name;
            EXPECT_EQ(client.GetResourceLength(), c.bodyOffset + 300) << c.name;
        }
        const auto messages = capture.Messages("web");
        EXPECT_EQ(messages,
                  c.setupSucceeded
                      ? std::vector<std::string>{}
                      : std::vector<std::string>{"Bad response header: Content-Range: " + *c.contentRange})
            << c.name;
    }
}

TEST(HttpClientTest, HandlesUnsatisfiableRange)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> contentRange; // nothing: the header is left out
        bool setupSucceeded;
        HttpResult result;
        std::int64_t contentLength;
        bool errorLine;
    };
    const Case cases[] = {
        {"complete", "bytes */1000", true, kResultComplete, 0, false},
        {"longer", "bytes */1200", false, kResultNone, 200, false},
        {"unknown length", "bytes */*", false, kResultError, 0, true},
        {"no slash", "bytes 1000", false, kResultNone, 0, false},
        {"padded", "bytes */  1000abc", true, kResultComplete, 0, false},
        {"huge", "bytes */99999999999999999999999", false, kResultError, 0, true},
        {"missing", std::nullopt, false, kResultConnectionError, 0, true},
    };
    HttpTestServer server;
    for (const Case& c : cases)
    {
        Resource resource;
        resource.status = 416;
        if (c.contentRange)
            resource.headers["Content-Range"] = *c.contentRange;
        server.Serve("/file", resource);
        LogCapture capture({{"web", ELogLevel::Info}});
        HttpClient client;
        client.StartingAt(1000).Setup(server.Url("/file"));
        EXPECT_EQ(client.HasSetupSucceeded(), c.setupSucceeded) << c.name;
        if (c.setupSucceeded)
        {
            EXPECT_FALSE(client.HasBytesToRead()) << c.name;
        }
        EXPECT_EQ(client.GetResult(), c.result) << c.name;
        if (c.result == kResultNone)
        {
            EXPECT_EQ(client.GetTotalLenght(), 1000 + c.contentLength) << c.name;
        }
        const auto messages = capture.Messages("web");
        EXPECT_EQ(messages.size(), c.errorLine ? 1u : 0u) << c.name;
        if (c.result == kResultError)
        {
            EXPECT_TRUE(AnyStartsWith(messages, "Bad response header: Content-Range: bytes */")) << c.name;
        }
    }

    // The test server's own answer for a range at the end of the resource.
    server.Serve("/whole", Bytes(1000));
    HttpClient client;
    client.StartingAt(1000).Setup(server.Url("/whole"));
    EXPECT_TRUE(client.HasSetupSucceeded());
    EXPECT_FALSE(client.HasBytesToRead());
    EXPECT_EQ(client.GetResult(), kResultComplete);
    EXPECT_EQ(client.GetTotalLenght(), 1000);
}

TEST(HttpClientTest, OtherStatusesFailSetupWithoutErrorLine)
{
    HttpTestServer server;
    Resource redirect;
    redirect.status = 302;
    redirect.headers["Location"] = server.Url("/file");
    server.Serve("/moved", redirect);
    server.Serve("/file", "data");
    for (const char* path : {"/moved", "/missing"})
    {
        LogCapture capture({{"web", ELogLevel::Info}});
        HttpClient client;
        client.Setup(server.Url(path));
        EXPECT_FALSE(client.HasSetupSucceeded()) << path;
        EXPECT_EQ(client.GetResult(), kResultNone) << path;
        EXPECT_TRUE(capture.Messages("web").empty()) << path;
    }
}

TEST(HttpClientTest, UnreachableServerIsConnectionError)
{
    LogCapture capture({{"web", ELogLevel::Info}});
    HttpClient client;
    const std::string url = "127.0.0.1:" + std::to_string(ClosedPort()) + "/file";
    client.Setup(url);
    EXPECT_FALSE(client.HasSetupSucceeded());
    EXPECT_EQ(client.GetResult(), kResultConnectionError);
    EXPECT_FALSE(client.HasBytesToRead());
    const auto messages = capture.Messages("web");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Error connecting to " + url + ": ", 0), 0u) << messages[0];
}

TEST(HttpClientTest, SendsBasicCredentialsWithoutLoggingPassword)
{
    struct Case
    {
        std::string userInfo;
        std::string credentials; // user:password as sent
        std::string logged;
    };
    const Case cases[] = {
        {"user:secret", "user:secret", "Authenticate with user:********"},
        {"user:pa:ss", "user:pa:ss", "Authenticate with user:********"},
        {"user", "user:", "Authenticate with user:"},
    };
    HttpTestServer server;
    server.Serve("/file", "data");
    for (const Case& c : cases)
    {
        LogCapture capture({{"web", ELogLevel::Debug}});
        HttpClient client;
        std::ostringstream out;
        ASSERT_TRUE(Transfer(
            client, "http://" + c.userInfo + "@127.0.0.1:" + std::to_string(server.Port()) + "/file", out));
        EXPECT_EQ(server.Requests().back().authorization, "Basic " + Base64(c.credentials)) << c.userInfo;
        const std::string output = capture.Stop();
        EXPECT_TRUE(capture.Contains(c.logged, "web")) << output;
        EXPECT_TRUE(AnyStartsWith(capture.Messages("web"), "Request URI: http://user")) << output;
        EXPECT_EQ(output.find("secret"), std::string::npos);
        EXPECT_EQ(output.find("pa:ss"), std::string::npos);
    }
}

TEST(HttpClientTest, MasksPasswordsQueriesAndFragmentsInUrls)
{
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@host/path", "http://user:********@host/path"},
        {"user:pa:ss@host:80/p@th", "user:********@host:80/p@th"},
        {"http://user@host/", "http://user@host/"},
        {"http://user:@host/", "http://user:@host/"},
        {"http://host:8080/a:b@c", "http://host:8080/a:b@c"},
        {"http://a:b@c@host?q=x:y@z", "http://a:********@host?********"},
        {"https://cdn.example/P-2.0.dmg?Expires=1&Signature=s%2Fg&Key-Pair-Id=K",
         "https://cdn.example/P-2.0.dmg?********"},
        {"http://u:pw@host/P.zip?file=x.dmg#Product.pkg", "http://u:********@host/P.zip?********#********"},
        {"http://host/P.dmg#part", "http://host/P.dmg#********"},
        {"host/P.dmg?", "host/P.dmg?"},
        {"", ""},
    };
    for (const auto& [url, masked] : cases)
        EXPECT_EQ(HttpClient::MaskCredentials(url), masked) << url;

    LogCapture capture({{"web", ELogLevel::Debug}});
    HttpClient client;
    client.Setup("http://user:secret@127.0.0.1:" + std::to_string(ClosedPort()) + "/file");
    EXPECT_EQ(client.GetResult(), kResultConnectionError);
    EXPECT_EQ(capture.Stop().find("secret"), std::string::npos);
}

TEST(HttpClientTest, LogsResponseHeadOnlyWhenWebDebugIsOn)
{
    HttpTestServer server;
    server.Serve("/file", "data");
    for (const ELogLevel level : {ELogLevel::Debug, ELogLevel::Info})
    {
        LogCapture capture({{"web", level}});
        HttpClient client;
        std::ostringstream out;
        ASSERT_TRUE(Transfer(client, server.Url("/file"), out));
        const std::string output = capture.Stop();
        const bool logged = output.find("Response Header: HTTP/1.1 200 OK") != std::string::npos;
        EXPECT_EQ(logged, level == ELogLevel::Debug) << output;
        EXPECT_EQ(output.find("Request URI: " + server.Url("/file")) != std::string::npos,
                  level == ELogLevel::Debug);
    }
}

TEST(HttpClientTest, MovesBetweenHostsAndPorts)
{
    HttpTestServer first;
    HttpTestServer second;
    first.Serve("/a", "aaaa");
    first.Serve("/b", "bbbb");
    second.Serve("/c", "cccc");
    HttpClient client;
    std::ostringstream out;
    ASSERT_TRUE(Transfer(client, first.Url("/a"), out));
    ASSERT_TRUE(Transfer(client, first.Url("/b"), out));
    ASSERT_TRUE(Transfer(client, second.Url("/c"), out));
    ASSERT_TRUE(Transfer(client, first.Url("/a"), out));
    EXPECT_EQ(out.str(), "aaaabbbbccccaaaa");
}

TEST(HttpClientTest, AbandonedBodyIsNotReadAsNextAnswer)
{
    HttpTestServer server;
    const std::string body = Bytes(200000);
    server.Serve("/big", body);
    server.Serve("/small", "small");
    HttpClient client;
    client.Setup(server.Url("/big"));
    ASSERT_TRUE(client.HasSetupSucceeded());
    std::ostringstream partial;
    ASSERT_TRUE(client.HasBytesToRead());
    client.Read(partial);
    // Leave the rest of the body unread.
    std::ostringstream out;
    ASSERT_TRUE(Transfer(client, server.Url("/small"), out));
    EXPECT_EQ(client.GetResult(), kResultComplete);
    EXPECT_EQ(out.str(), "small");
}

TEST(HttpClientTest, BodyCutShortIsNeverComplete)
{
    const std::string body = Bytes(5 * 8192 + 100);
    HttpTestServer server;
    for (const std::int64_t cut : {0, 1, 4096, 8191, 8192, 8193, 16384, 16385, 5 * 8192, 5 * 8192 + 99})
    {
        Resource resource;
        resource.body = body;
        resource.cutAfter = cut;
        server.Serve("/file", resource);
        HttpClient client;
        std::ostringstream out;
        ASSERT_TRUE(Transfer(client, server.Url("/file"), out)) << cut;
        EXPECT_EQ(client.GetResult(), kResultInterrupted) << cut;
        EXPECT_EQ(out.str(), body.substr(0, static_cast<std::size_t>(cut))) << cut;
    }

    // The output already at the total length when the body breaks: an error, not an interruption.
    Resource resource;
    resource.body = body;
    resource.cutAfter = 100;
    server.Serve("/file", resource);
    HttpClient client;
    std::ostringstream out(body, std::ios::ate);
    ASSERT_TRUE(Transfer(client, server.Url("/file"), out));
    EXPECT_EQ(client.GetResult(), kResultError);
}

TEST(HttpClientTest, HostileLengthsEndInResultCode)
{
    struct Case
    {
        const char* name;
        std::string contentLength;
        bool endless;
        bool setupSucceeded;
        HttpResult result;
        std::size_t bytesRead;
    };
    const Case cases[] = {
        {"no length", "", false, true, kResultComplete, 0},
        {"no length, endless", "", true, true, kResultComplete, 0},
        {"garbage", "abc", false, false, kResultConnectionError, 0},
        {"negative", "-5", false, false, kResultConnectionError, 0},
        {"shorter than body", "10", false, true, kResultComplete, 10},
        {"shorter than endless body", "70000", true, true, kResultComplete, 70000},
        {"longer than body", "2000", false, true, kResultInterrupted, 1000},
    };
    HttpTestServer server;
    for (const Case& c : cases)
    {
        Resource resource;
        resource.body = Bytes(1000);
        resource.contentLength = c.contentLength;
        resource.endless = c.endless;
        server.Serve("/file", resource);
        HttpClient client;
        std::ostringstream out;
        EXPECT_EQ(Transfer(client, server.Url("/file"), out), c.setupSucceeded) << c.name;
        EXPECT_EQ(client.GetResult(), c.result) << c.name;
        EXPECT_EQ(out.str().size(), c.bytesRead) << c.name;
    }
}

TEST(HttpClientTest, SpeaksVerifiedHttps)
{
    const Kovalen::Test::TestCertificate certificate;
    const Kovalen::Test::TestCertificate otherName({"DNS:other.example"});
    HttpTestServer server(&certificate);
    HttpTestServer misnamed(&otherName);
    server.Serve("/file", "secure data");
    misnamed.Serve("/file", "secure data");

    // Not trusted by the system's store.
    {
        LogCapture capture({{"web", ELogLevel::Info}});
        HttpClient client;
        client.Setup(server.Url("/file"));
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), kResultConnectionError);
        EXPECT_TRUE(
            AnyStartsWith(capture.Messages("web"), "Error connecting to " + server.Url("/file") + ": "));
    }

    HttpClient::SetTrustedCertificates(certificate.CertificateFile().string());
    {
        HttpClient client;
        std::ostringstream out;
        ASSERT_TRUE(Transfer(client, server.Url("/file"), out));
        EXPECT_EQ(client.GetResult(), kResultComplete);
        EXPECT_EQ(out.str(), "secure data");
        EXPECT_EQ(server.Requests().back().target, "/file");
        // Also by host name, and over the same session for a second request.
        std::ostringstream again;
        ASSERT_TRUE(Transfer(client, "https://localhost:" + std::to_string(server.Port()) + "/file", again));
        EXPECT_EQ(again.str(), "secure data");
    }

    // Trusted, but issued for another name.
    HttpClient::SetTrustedCertificates(otherName.CertificateFile().string());
    {
        HttpClient client;
        client.Setup(misnamed.Url("/file"));
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(client.GetResult(), kResultConnectionError);
    }
    HttpClient::SetTrustedCertificates({});
    EXPECT_EQ(misnamed.Requests().size(), 0u);
}
