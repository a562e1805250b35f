#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco
{
class ThreadPool;
}
namespace Poco::Net
{
class HTTPServer;
}

namespace Kovalen::Test
{

class TestCertificate;

/** A real HTTP (or HTTPS) server on 127.0.0.1, on a free port, in the test process.

    The test registers a Resource per path with Serve (and may replace it between requests); any
    other path answers 404. A plain resource is served the way a good server does it: keep-alive,
    Content-Length, and Range requests ("bytes=N-", "bytes=N-M", several separated by commas)
    answered with 206 (several ranges as multipart/byteranges), or, when a single range starts at or
    past the end, with 416 and a Content-Range that gives the resource's size. The other Resource fields make
    it misbehave on purpose; such answers are written raw on the connection, which is closed
    afterwards.

        Kovalen::Test::HttpTestServer server;
        server.Serve("/product.json", "{\"name\": \"x\"}");
        client.Get(server.Url("/product.json"), tree, {});

    Serve, Url and Requests may be called from any thread. The destructor ends every connection and
    waits for the server's threads (a handler blocked on a client that does not read ends within its
    2-second send timeout).
*/
class HttpTestServer
{
public:
    struct Resource
    {
        std::string body;
        /** Status of the answer. 200 serves the body (honouring ranges unless ranges is false); any
            other status sends body as is, with headers (a "Location" for a 302, a "Content-Range"
            for a 416, ...).
        */
        int status = 200;
        bool ranges = true;
        std::map<std::string, std::string> headers;
        /** Sent instead of the true Content-Length ("12", "-5", "abc"); an empty text omits the header. */
        std::optional<std::string> contentLength;
        /** Answer a request for several ranges with multipart/byteranges; false: with the whole body
            (200), as a server limited to one range per request does.
        */
        bool multipleRanges = true;
        /** Close the connection after this many bytes of the answer's body. */
        std::int64_t cutAfter = -1;
        /** Cut only the first this many answers for the path (-1: every answer). */
        int cutRequests = -1;
        /** After the body, keep sending bytes until the client goes away or the server stops. */
        bool endless = false;
        /** Pause after every dripChunk bytes of body. */
        std::chrono::milliseconds drip{0};
        std::size_t dripChunk = 1024;
    };

    /** What the server saw of one request. */
    struct Request
    {
        std::string method;
        std::string target;        // the request target ("/file?x=1")
        std::string range;         // the Range header, empty when absent
        std::string authorization; // the Authorization header, empty when absent
        std::string client;        // the client's address and port: one per connection
    };

    /** Starts an HTTP server, or an HTTPS one presenting certificate when it is given. */
    explicit HttpTestServer(const TestCertificate* certificate = nullptr);
    ~HttpTestServer();

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    void Serve(const std::string& path, Resource resource);
    void Serve(const std::string& path, std::string body);

    /** Forgets a path: it answers 404 again. */
    void Remove(const std::string& path);

    std::uint16_t Port() const { return mPort; }

    /** "http://127.0.0.1:PORT" + path ("https://" for an HTTPS server). */
    std::string Url(const std::string& path) const;

    /** The requests received so far, in order. */
    std::vector<Request> Requests() const;

    /** Bytes of answer bodies sent so far (multipart delimiters and part headers included). */
    std::int64_t BodyBytesSent() const { return mBodyBytesSent.load(); }

    /** Number of distinct connections that sent requests. */
    std::size_t ConnectionCount() const;

    class Handler;

private:
    friend class Handler;

    std::shared_ptr<const Resource> Find(const std::string& path) const;
    void Record(Request request);
    // How many answers for path came before this one.
    int CountAnswer(const std::string& path);

    bool mSecure = false;
    std::uint16_t mPort = 0;
    mutable std::mutex mMutex;
    std::map<std::string, std::shared_ptr<const Resource>> mResources; // guarded by mMutex
    std::vector<Request> mRequests;                                    // guarded by mMutex
    std::map<std::string, int> mAnswers;                               // guarded by mMutex
    std::atomic<std::int64_t> mBodyBytesSent{0};
    std::atomic<bool> mStopping{false};
    std::unique_ptr<Poco::ThreadPool> mThreads;
    std::unique_ptr<Poco::Net::HTTPServer> mServer;
};

} // namespace Kovalen::Test
