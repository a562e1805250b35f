#include "ProxySettings.h"

#include <gtest/gtest.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Net/ServerSocket.h>
#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Downloader.h"
#include "HttpClient.h"
#include "HttpResourceClient.h"
#include "HttpTestServer.h"
#include "LogCapture.h"
#include "ScopedEnvironmentVariable.h"
#include "TempDir.h"
#include "TestCertificate.h"
#include "TestProxy.h"

using namespace Kovalen::UpdateManager;
using Kovalen::Test::AnyStartsWith;
using Kovalen::Test::HttpTestServer;
using Kovalen::Test::LogCapture;
using Kovalen::Test::ReadFile;
using Kovalen::Test::ScopedEnvironmentVariable;
using Kovalen::Test::TempDir;
using Kovalen::Test::TestCertificate;
using Kovalen::Test::TestProxy;

namespace
{

// Every proxy variable set as given; the others set empty, which counts as unset, so that the
// caller's own environment plays no part.
class ProxyEnvironment
{
public:
    struct Values
    {
        // Each value may be left out: a constructor rather than an aggregate, for short tables.
        Values(std::string http = {}, std::string httpUpper = {}, std::string https = {},
               std::string httpsUpper = {}, std::string no = {}, std::string noUpper = {})
            : httpProxy(std::move(http))
            , httpProxyUpper(std::move(httpUpper))
            , httpsProxy(std::move(https))
            , httpsProxyUpper(std::move(httpsUpper))
            , noProxy(std::move(no))
            , noProxyUpper(std::move(noUpper))
        {
        }

        std::string httpProxy;
        std::string httpProxyUpper;
        std::string httpsProxy;
        std::string httpsProxyUpper;
        std::string noProxy;
        std::string noProxyUpper;
    };

    explicit ProxyEnvironment(const Values& values)
        : mHttp("http_proxy", values.httpProxy)
        , mHttpUpper("HTTP_PROXY", values.httpProxyUpper)
        , mHttps("https_proxy", values.httpsProxy)
        , mHttpsUpper("HTTPS_PROXY", values.httpsProxyUpper)
        , mNo("no_proxy", values.noProxy)
        , mNoUpper("NO_PROXY", values.noProxyUpper)
    {
    }

private:
    ScopedEnvironmentVariable mHttp;
    ScopedEnvironmentVariable mHttpUpper;
    ScopedEnvironmentVariable mHttps;
    ScopedEnvironmentVariable mHttpsUpper;
    ScopedEnvironmentVariable mNo;
    ScopedEnvironmentVariable mNoUpper;
};

std::uint16_t ClosedPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

std::string Bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
    return bytes;
}

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// A whole transfer on client; false when the setup failed.
bool Fetch(HttpClient& client, const std::string& url, std::string& body)
{
    client.Setup(url);
    if (!client.HasSetupSucceeded())
        return false;
    std::ostringstream out;
    while (client.HasBytesToRead())
        client.Read(out);
    body = out.str();
    return client.GetResult() == kResultComplete;
}

DownloadState Download(DownloaderBackgrounder& downloader, const DownloaderBackgrounder::Data& request)
{
    downloader.StartDownload(request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!downloader.HasStopped() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return downloader.mDownloadState;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

#define UPDATER_SKIP_WITHOUT_PROXY()                                                                         \
    do                                                                                                       \
    {                                                                                                        \
        const std::string missing = TestProxy::MissingPrerequisite();                                        \
        if (!missing.empty())                                                                                \
            GTEST_SKIP() << missing;                                                                         \
    } while (false)

} // namespace

TEST(ProxySettingsTest, ChoosesTheVariableAsCurlDoes)
{
    struct Case
    {
        const char* name;
        ProxyEnvironment::Values environment;
        std::string scheme;
        std::string host;
        std::string proxy; // display form; empty: direct
    };
    const Case cases[] = {
        {"nothing set", {}, "http", "h.example", ""},
        {"http", {"p1:3128"}, "http", "h.example", "http://p1:3128"},
        {"http only for http", {"p1:3128"}, "https", "h.example", ""},
        {"https", {"", "", "http://p2:8080"}, "https", "h.example", "http://p2:8080"},
        {"upper case", {"", "P3:1", "", "P4:2"}, "https", "h.example", "http://p4:2"},
        {"upper-case http", {"", "P3:1"}, "http", "h.example", "http://p3:1"},
        {"lower case wins", {"", "", "low:1", "UP:2"}, "HTTPS", "h.example", "http://low:1"},
        {"default port", {"proxy.corp"}, "http", "h.example", "http://proxy.corp:1080"},
        {"credentials", {"http://al%40ce:pa%3Ass@p:3"}, "http", "h", "http://al@ce:********@p:3"},
        {"user only", {"http://bob@p:3"}, "http", "h", "http://bob@p:3"},
        {"no_proxy", {"p:1", "", "", "", "h.example"}, "http", "h.example", ""},
        {"lower no_proxy wins", {"p:1", "", "", "", "other", "h.example"}, "http", "h.example", "http://p:1"},
        {"upper no_proxy", {"p:1", "", "", "", "", "h.example"}, "http", "h.example", ""},
        {"no_proxy another host", {"p:1", "", "", "", "other.example"}, "http", "h.example", "http://p:1"},
    };
    for (const Case& c : cases)
    {
        const ProxyEnvironment environment(c.environment);
        const std::optional<ProxySettings::Proxy> proxy = ProxySettings::For(c.scheme, c.host);
        EXPECT_EQ(proxy ? proxy->display : "", c.proxy) << c.name;
    }

    const ProxySettings::Proxy parsed = ProxySettings::Parse("http://al%40ce:pa%3Ass@[::1]:3128/");
    EXPECT_EQ(parsed.host, "::1");
    EXPECT_EQ(parsed.port, 3128);
    EXPECT_EQ(parsed.user, "al@ce");
    EXPECT_EQ(parsed.password, "pa:ss");
    EXPECT_EQ(parsed.display, "http://al@ce:********@[::1]:3128");
}

TEST(ProxySettingsTest, UnusableProxyIsAnErrorNeverADetour)
{
    for (const char* value :
         {"socks5://p:1080", "https://p:443", "http://:3128", "http://p:99999", "http://p:x"})
    {
        const ProxyEnvironment environment(ProxyEnvironment::Values{value, "", value});
        EXPECT_THROW(ProxySettings::For("http", "h.example"), std::invalid_argument) << value;
        EXPECT_THROW(ProxySettings::For("https", "h.example"), std::invalid_argument) << value;
    }
    // The error names the variable, never the password.
    const ProxyEnvironment environment(ProxyEnvironment::Values{"socks5://user:secret@p:1080"});
    try
    {
        ProxySettings::For("http", "h.example");
        ADD_FAILURE() << "no error";
    }
    catch (const std::invalid_argument& e)
    {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("http_proxy=socks5://user:********@p:1080 cannot be used: ", 0), 0u) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST(ProxySettingsTest, NoProxyMatchesHostsAndTheirSuffixes)
{
    struct Case
    {
        std::string noProxy;
        std::string host;
        bool bypasses;
    };
    const Case cases[] = {
        {"*", "anything.example", true},
        {" * ", "anything.example", true},
        {"example.org", "example.org", true},
        {"example.org", "cdn.example.org", true},
        {".example.org", "example.org", true},
        {".example.org", "a.b.example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil", false},
        {"EXAMPLE.org", "Cdn.Example.ORG", true},
        {"example.org.", "cdn.example.org", true},
        {"example.org", "cdn.example.org.", true},
        {"a.example, b.example", "x.b.example", true},
        {"a.example b.example", "b.example", true},
        {"a.example,,", "b.example", false},
        {"127.0.0.1,localhost", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"[::1]", "::1", true},
        {"", "example.org", false},
        {"*.example.org", "cdn.example.org", false}, // curl knows no wildcards inside a name
        {"foo,*", "example.org", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProxySettings::Bypasses(c.noProxy, c.host), c.bypasses) << c.noProxy << " / " << c.host;
}

TEST(ThroughAProxyTest, DocumentAndResumedDownloadGoThroughTheProxy)
{
    UPDATER_SKIP_WITHOUT_PROXY();
    TestProxy proxy;
    HttpTestServer server;
    const ProxyEnvironment environment(ProxyEnvironment::Values{proxy.Url()});
    const std::string body = Bytes(5 * 8192 + 321);
    server.Serve("/api/doc", R"({"name": "Product"})");

    HttpResourceClient client;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(client.Get(server.Url("/api/doc"), tree, {})) << proxy.Log();
    EXPECT_EQ(tree.get<std::string>("name"), "Product");

    TempDir dir;
    const std::string query = "Expires=1700000000&Signature=abc%2Fdef";
    DownloaderBackgrounder::Data request;
    request.url = server.Url("/files/Product.dmg?" + query);
    request.file = dir / "Product.dmg";
    request.checksum = Md5(body);
    {
        DownloaderBackgrounder downloader("Product");
        HttpTestServer::Resource cut;
        cut.body = body;
        cut.cutAfter = 12000;
        server.Serve("/files/Product.dmg", cut);
        EXPECT_EQ(Download(downloader, request), kDownloadInterrupted);
        server.Serve("/files/Product.dmg", body);
        request.startingPosition = 12000;
        EXPECT_EQ(Download(downloader, request), kDownloadComplete) << proxy.Log();
    }
    EXPECT_EQ(ReadFile(dir / "Product.dmg"), body);

    // The server only ever saw the proxy's connections; the proxy forwarded each request whole.
    const std::vector<HttpTestServer::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/files/Product.dmg?" + query);
    EXPECT_EQ(requests[2].range, "bytes=12000-");
    const std::string log = proxy.Log();
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());
    EXPECT_EQ(Count(log, "GET " + origin + "/api/doc HTTP/1.1"), 1u) << log;
    EXPECT_EQ(Count(log, "GET " + origin + "/files/Product.dmg?" + query + " HTTP/1.1"), 2u) << log;
}

TEST(ThroughAProxyTest, CredentialsReachTheProxyAndStayOutOfTheLog)
{
    UPDATER_SKIP_WITHOUT_PROXY();
    TestProxy proxy(TestProxy::Options("alice", "s3cret-pw"));
    HttpTestServer server;
    server.Serve("/file", "through");
    const TestCertificate certificate;
    HttpTestServer secure(&certificate);
    secure.Serve("/file", "tunnelled");
    HttpClient::SetTrustedCertificates(certificate.CertificateFile().string());
    const std::string display = "http://alice:********@127.0.0.1:" + std::to_string(proxy.Port());

    LogCapture capture({{"web", ELogLevel::Debug}, {"download", ELogLevel::Debug}});
    {
        const ProxyEnvironment environment(ProxyEnvironment::Values{proxy.Url(), "", proxy.Url()});
        HttpClient client;
        std::string body;
        EXPECT_TRUE(Fetch(client, server.Url("/file"), body)) << proxy.Log();
        EXPECT_EQ(body, "through");
        EXPECT_TRUE(Fetch(client, secure.Url("/file"), body)) << proxy.Log();
        EXPECT_EQ(body, "tunnelled");
    }
    {
        // A wrong password: the proxy refuses a plain request with an answer of its own, and the tunnel.
        const std::string wrong = "http://alice:wrong-pw@127.0.0.1:" + std::to_string(proxy.Port());
        const ProxyEnvironment environment(ProxyEnvironment::Values{wrong, "", wrong});
        HttpClient client;
        std::string body;
        EXPECT_FALSE(Fetch(client, server.Url("/file"), body));
        EXPECT_EQ(client.GetResult(), kResultNone);
        EXPECT_FALSE(Fetch(client, secure.Url("/file"), body));
        EXPECT_EQ(client.GetResult(), kResultConnectionError);
    }
    HttpClient::SetTrustedCertificates({});

    const std::string output = capture.Stop();
    EXPECT_TRUE(capture.Contains("Through the proxy " + display, "web")) << output;
    const std::string masked = "http://alice:********@127.0.0.1:" + std::to_string(proxy.Port());
    EXPECT_TRUE(
        AnyStartsWith(capture.Messages("web"),
                      // tinyproxy refuses with 401 where most proxies say 407.
                      "Answer 401 Unauthorized to " + server.Url("/file") + " through the proxy " + masked))
        << output;
    EXPECT_TRUE(AnyStartsWith(capture.Messages("web"), "Error connecting to " + secure.Url("/file") +
                                                           " through the proxy " + masked + ": "))
        << output;
    EXPECT_EQ(output.find("s3cret-pw"), std::string::npos) << output;
    EXPECT_EQ(output.find("wrong-pw"), std::string::npos) << output;
}

TEST(ThroughAProxyTest, RefusingProxyFailsTheUsualWayWithALineSayingSo)
{
    UPDATER_SKIP_WITHOUT_PROXY();
    TestProxy proxy(TestProxy::Options({}, {}, true));
    HttpTestServer server;
    server.Serve("/files/Product.dmg", Bytes(1000));
    const TestCertificate certificate;
    HttpTestServer secure(&certificate);
    secure.Serve("/files/Product.dmg", Bytes(1000));
    HttpClient::SetTrustedCertificates(certificate.CertificateFile().string());
    const ProxyEnvironment environment(ProxyEnvironment::Values{proxy.Url(), "", proxy.Url()});
    const std::string through = " through the proxy " + proxy.Url();
    TempDir dir;

    LogCapture capture({{"web", ELogLevel::Info}});
    {
        DownloaderBackgrounder downloader("Product");
        DownloaderBackgrounder::Data request;
        request.url = server.Url("/files/Product.dmg");
        request.file = dir / "Product.dmg";
        // The proxy's 403 fails the download as the server's own refusal would.
        EXPECT_EQ(Download(downloader, request), kDownloadFailed);
        // No tunnel: like a server that cannot be reached, the download is interrupted (and the
        // updater pauses it and tries again).
        request.url = secure.Url("/files/Product.dmg");
        EXPECT_EQ(Download(downloader, request), kDownloadInterrupted);
    }
    HttpClient::SetTrustedCertificates({});

    const std::vector<std::string> messages = capture.Messages("web");
    const std::string output = capture.Stop();
    EXPECT_TRUE(
        AnyStartsWith(messages, "Answer 403 Access denied to " + server.Url("/files/Product.dmg") + through))
        << output;
    EXPECT_TRUE(
        AnyStartsWith(messages, "Error connecting to " + secure.Url("/files/Product.dmg") + through + ": "))
        << output;
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(secure.Requests().empty());
}

TEST(ThroughAProxyTest, HttpsThroughTheTunnelStillVerifiesTheServer)
{
    UPDATER_SKIP_WITHOUT_PROXY();
    TestProxy proxy;
    const TestCertificate certificate;
    const TestCertificate otherName({"DNS:other.example"});
    HttpTestServer server(&certificate);
    HttpTestServer misnamed(&otherName);
    server.Serve("/api/doc", R"({"name": "Product"})");
    misnamed.Serve("/api/doc", R"({"name": "Impostor"})");
    const ProxyEnvironment environment(ProxyEnvironment::Values{"", "", proxy.Url()});
    const std::string byName = "https://localhost:" + std::to_string(server.Port()) + "/api/doc";

    struct Case
    {
        const char* name;
        std::string trusted; // certificate file; empty: the system's store
        std::string url;
        bool fetched;
    };
    const Case cases[] = {
        {"trusted", certificate.CertificateFile().string(), byName, true},
        {"untrusted chain", "", byName, false},
        {"another name", otherName.CertificateFile().string(), misnamed.Url("/api/doc"), false},
    };
    for (const Case& c : cases)
    {
        HttpClient::SetTrustedCertificates(c.trusted);
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        EXPECT_EQ(client.Get(c.url, tree, {}), c.fetched) << c.name << "\n" << proxy.Log();
        if (c.fetched)
            EXPECT_EQ(tree.get<std::string>("name"), "Product") << c.name;
        else
            EXPECT_EQ(client.GetResult(), kResultConnectionError) << c.name;
    }
    HttpClient::SetTrustedCertificates({});

    // Each went through a tunnel to the server's own name and port; the proxy saw no request inside.
    const std::string log = proxy.Log();
    EXPECT_EQ(Count(log, "CONNECT localhost:" + std::to_string(server.Port()) + " HTTP/1.1"), 2u) << log;
    EXPECT_EQ(Count(log, "CONNECT 127.0.0.1:" + std::to_string(misnamed.Port()) + " HTTP/1.1"), 1u) << log;
    EXPECT_EQ(log.find("/api/doc"), std::string::npos) << log;
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(misnamed.Requests().empty());
}

TEST(ThroughAProxyTest, NoProxyHostsAreReachedDirectly)
{
    // Nothing listens where the proxy should be: a request that takes it fails to connect.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    HttpTestServer server;
    server.Serve("/file", "direct");
    const std::string port = std::to_string(server.Port());
    struct Case
    {
        std::string noProxy;
        std::string url;
        bool direct;
    };
    const Case cases[] = {
        {"", "http://127.0.0.1:" + port + "/file", false},
        {"127.0.0.1", "http://127.0.0.1:" + port + "/file", true},
        {"*", "http://localhost:" + port + "/file", true},
        {"localhost", "http://localhost:" + port + "/file", true},
        {".localhost", "http://localhost:" + port + "/file", true},
        {"example.org,localhost", "http://LOCALHOST:" + port + "/file", true},
        {"host", "http://localhost:" + port + "/file", false},
    };
    for (const Case& c : cases)
    {
        const ProxyEnvironment environment(ProxyEnvironment::Values{deadProxy, "", "", "", c.noProxy});
        HttpClient client;
        std::string body;
        EXPECT_EQ(Fetch(client, c.url, body), c.direct) << c.noProxy << " " << c.url;
        EXPECT_EQ(client.GetResult(), c.direct ? kResultComplete : kResultConnectionError) << c.noProxy;
    }
}
