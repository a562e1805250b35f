#include "HttpTestServer.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <set>
#include <thread>

#include "TestCertificate.h"

namespace Kovalen::Test
{

namespace
{

std::string ReasonFor(int status)
{
    return Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}

// The ranges of a "bytes=" header as first and last byte (an open range ends at size - 1);
// nothing when the header is absent or of another form.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ParseRanges(const std::string& range,
                                                                              std::int64_t size)
{
    // Only the "bytes=" unit is understood; a suffix range such as "bytes=-500" has its dash at
    // position 0 and is rejected too, so the whole body is served.
    if (range.rfind("bytes=", 0) != 0)
        return std::nullopt;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::size_t at = 6;
    try
    {
        while (at <= range.size())
        {
            // With no further comma, find gives npos; clamping it to the size takes the rest as
            // the last item and moves at past the end, which ends the loop. An empty item, as
            // after a trailing comma, makes the whole header count as absent.
            const std::size_t comma = std::min(range.find(',', at), range.size());
            const std::string item = range.substr(at, comma - at);
            const std::size_t dash = item.find('-');
            if (dash == std::string::npos || dash == 0)
                return std::nullopt;
            const std::int64_t first = std::stoll(item.substr(0, dash));
            // An open end ("10-") runs to the last byte and a stated end past it is clamped: with
            // size 100, "bytes=10-500" yields (10, 99).
            const std::int64_t last = dash + 1 == item.size() ? size - 1 : std::stoll(item.substr(dash + 1));
            ranges.emplace_back(first, std::min(last, size - 1));
            at = comma + 1;
        }
    }
    catch (const std::exception&)
    {
        // std::stoll throws on a non-number or on overflow; either makes the header count as
        // absent.
        return std::nullopt;
    }
    if (ranges.empty())
        return std::nullopt;
    return ranges;
}

} // namespace

class HttpTestServer::Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(HttpTestServer& server) : mServer(server) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        // The request is recorded before the lookup, so requests that end in 404 appear in
        // Requests() too.
        Request seen;
        seen.method = request.getMethod();
        seen.target = request.getURI();
        seen.range = request.get("Range", "");
        seen.authorization = request.get("Authorization", "");
        seen.client = request.clientAddress().toString();
        mServer.Record(seen);

        std::string path = seen.target.substr(0, seen.target.find('?'));
        // The shared pointer keeps this resource alive for the whole answer even if the test
        // replaces or removes the path meanwhile.
        const std::shared_ptr<const Resource> resource = mServer.Find(path);
        if (!resource)
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.setContentLength(0);
            response.send();
            return;
        }

        // What the answer is: status, extra headers, body offset within the resource.
        int status = resource->status;
        std::map<std::string, std::string> headers = resource->headers;
        std::int64_t offset = 0;
        std::int64_t length = static_cast<std::int64_t>(resource->body.size());
        const std::int64_t size = length;
        const char* data = resource->body.data();
        std::string multipart; // the body of an answer with several ranges
        if (status == 200 && resource->ranges)
        {
            const auto ranges = ParseRanges(seen.range, size);
            // One range gives 206 or 416; several give multipart only when multipleRanges is set,
            // otherwise the status stays 200 and the whole body goes out.
            if (ranges && ranges->size() == 1)
            {
                const auto [first, last] = ranges->front();
                if (first >= size)
                {
                    status = 416;
                    headers["Content-Range"] = "bytes */" + std::to_string(size);
                    length = 0;
                }
                else
                {
                    status = 206;
                    offset = first;
                    length = last - first + 1;
                    headers["Content-Range"] = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                               "/" + std::to_string(size);
                }
            }
            else if (ranges && resource->multipleRanges)
            {
                const std::string boundary = "00000000000000000042";
                for (const auto& [first, last] : *ranges)
                {
                    multipart += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" +
                                 "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                 "/" + std::to_string(size) + "\r\n\r\n";
                    // Each part copies its slice of the body; the multipart text then replaces the
                    // body as data, with offset still 0.
                    multipart.append(resource->body, static_cast<std::size_t>(first),
                                     static_cast<std::size_t>(last - first + 1));
                }
                multipart += "\r\n--" + boundary + "--\r\n";
                status = 206;
                headers["Content-Type"] = "multipart/byteranges; boundary=" + boundary;
                data = multipart.data();
                length = static_cast<std::int64_t>(multipart.size());
            }
        }
        // This also undoes the zero length set for a 416, so a 416, like any other status, carries
        // the resource's whole body.
        if (status != 200 && status != 206)
            length = size; // other statuses send their body as is

        // Short-circuiting calls CountAnswer only for a cut resource with a cutRequests limit, so
        // only those answers are counted. With cutRequests 2, the first two answers for the path
        // are cut and the third goes out whole.
        const bool cut = resource->cutAfter >= 0 &&
                         (resource->cutRequests < 0 || mServer.CountAnswer(path) < resource->cutRequests);
        // Misbehaving answers need control of the bytes on the wire, which Poco's response object
        // does not give, so they bypass it.
        const bool raw = resource->contentLength || cut || resource->endless;
        if (!raw)
        {
            response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status),
                                        ReasonFor(status));
            for (const auto& [name, value] : headers)
                response.set(name, value);
            response.setContentLength64(length);
            std::ostream& out = response.send();
            WriteBody(out, *resource, data + offset, length);
            return;
        }

        // Written straight on the connection; the server closes it after the handler.
        response.setKeepAlive(false);
        // The raw path needs the connection's socket, which only the request's implementation
        // class exposes.
        Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        // A client that stops reading makes sends fail within 2 seconds instead of blocking this
        // handler, and with it the server's destruction.
        socket.setSendTimeout(Poco::Timespan(2, 0));
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonFor(status) + "\r\n";
        for (const auto& [name, value] : headers)
            head += name + ": " + value + "\r\n";
        // No override writes the true length; a non-empty override writes its text verbatim; an
        // empty one leaves the header out.
        if (!resource->contentLength)
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        else if (!resource->contentLength->empty())
            head += "Content-Length: " + *resource->contentLength + "\r\n";
        head += "Connection: close\r\n\r\n";
        try
        {
            SendAll(socket, head.data(), head.size());
            std::int64_t toSend = length;
            // A cut stops after cutAfter body bytes, or sooner when the body is shorter.
            if (cut)
                toSend = std::min(toSend, resource->cutAfter);
            std::int64_t sent = 0;
            // While dripping, the body goes out dripChunk bytes at a time (at least 1) with a
            // pause after each; otherwise in 64 KiB pieces, and Pause returns at once because drip
            // is zero.
            const std::size_t step =
                resource->drip.count() > 0 ? std::max<std::size_t>(resource->dripChunk, 1) : 65536;
            while (sent < toSend && !mServer.mStopping)
            {
                const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(step, toSend - sent));
                SendAll(socket, data + offset + sent, n);
                sent += static_cast<std::int64_t>(n);
                mServer.mBodyBytesSent += static_cast<std::int64_t>(n);
                Pause(*resource);
            }
            // Filler follows only an uncut body; it ends when the server stops or a send fails,
            // the latter through the catch below.
            if (resource->endless && !cut)
            {
                const std::string filler(65536, 'x');
                while (!mServer.mStopping)
                {
                    SendAll(socket, filler.data(), filler.size());
                    Pause(*resource);
                }
            }
            // Shutting down the sending side lets the client see the end of the stream.
            socket.shutdownSend();
        }
        catch (const Poco::Exception&)
        {
            // The client went away: nothing more to do.
        }
    }

private:
    // Ends early when the server stops, so a long pause never holds the server's destruction.
    void Pause(const Resource& resource)
    {
        // Sleeps in slices of at most 20 ms, checking the stop flag between them; with drip zero,
        // end is already reached and nothing is slept.
        const auto end = std::chrono::steady_clock::now() + resource.drip;
        while (!mServer.mStopping && std::chrono::steady_clock::now() < end)
        {
            const auto left = end - std::chrono::steady_clock::now();
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
        }
    }

    static void SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size)
    {
        while (size > 0)
        {
            // Each call is capped at 1 MiB so the length fits the int that sendBytes takes;
            // partial sends advance the pointer and loop.
            const int n = socket.sendBytes(data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
            // A non-positive result becomes an exception, which handleRequest catches as a
            // departed client.
            if (n <= 0)
                throw Poco::IOException("send failed");
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void WriteBody(std::ostream& out, const Resource& resource, const char* data, std::int64_t length)
    {
        const std::size_t step =
            resource.drip.count() > 0 ? std::max<std::size_t>(resource.dripChunk, 1) : 65536;
        std::int64_t sent = 0;
        while (sent < length && out && !mServer.mStopping)
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(step, length - sent));
            out.write(data + sent, static_cast<std::streamsize>(n));
            sent += static_cast<std::int64_t>(n);
            mServer.mBodyBytesSent += static_cast<std::int64_t>(n);
            // When dripping, each chunk is flushed before the pause so the client receives it
            // separately rather than in one buffered write.
            if (resource.drip.count() > 0)
            {
                out.flush();
                Pause(resource);
            }
        }
    }

    HttpTestServer& mServer;
};

namespace
{

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HandlerFactory(HttpTestServer& server) : mServer(server) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Poco asks for one handler per request and deletes it once the request is handled.
        return new HttpTestServer::Handler(mServer);
    }

private:
    HttpTestServer& mServer;
};

} // namespace

HttpTestServer::HttpTestServer(const TestCertificate* certificate)
    : mSecure(certificate != nullptr), mThreads(std::make_unique<Poco::ThreadPool>(2, 16))
{
    // Port 0 lets the system pick a free port, which is read back from the bound socket.
    const Poco::Net::SocketAddress address("127.0.0.1", 0);
    Poco::Net::ServerSocket socket;
    if (certificate != nullptr)
    {
        // SSL is initialised before the context is built; VERIFY_NONE means the server asks for no
        // client certificate.
        Poco::Net::initializeSSL();
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, certificate->KeyFile().string(),
            certificate->CertificateFile().string(), "", Poco::Net::Context::VERIFY_NONE);
        socket = Poco::Net::SecureServerSocket(address, 64, context);
    }
    else
    {
        socket = Poco::Net::ServerSocket(address, 64);
    }
    mPort = socket.address().port();

    // Up to 16 handler threads; an idle keep-alive connection is closed after 5 seconds.
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(16);
    params->setTimeout(Poco::Timespan(5, 0));
    params->setKeepAlive(true);
    // mServer is declared after mThreads, so the server is destroyed before the pool it runs on.
    mServer = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), *mThreads, socket, params);
    mServer->start();
}

HttpTestServer::~HttpTestServer()
{
    // Set first so that drip pauses, raw send loops and endless filler return, letting stopAll and
    // joinAll finish.
    mStopping = true;
    mServer->stopAll(true);
    mThreads->joinAll();
}

void HttpTestServer::Serve(const std::string& path, Resource resource)
{
    // The resource is built outside the lock; replacing a path leaves handlers already answering
    // with the old one.
    auto shared = std::make_shared<const Resource>(std::move(resource));
    std::lock_guard<std::mutex> lock(mMutex);
    mResources[path] = std::move(shared);
}

void HttpTestServer::Serve(const std::string& path, std::string body)
{
    Resource resource;
    resource.body = std::move(body);
    Serve(path, std::move(resource));
}

void HttpTestServer::Remove(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mResources.erase(path);
}

std::string HttpTestServer::Url(const std::string& path) const
{
    return std::string(mSecure ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + path;
}

std::vector<HttpTestServer::Request> HttpTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::size_t HttpTestServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Connections are counted as distinct client address and port strings among recorded requests,
    // so a connection that sent no request is not counted.
    std::set<std::string> clients;
    for (const Request& request : mRequests)
        clients.insert(request.client);
    return clients.size();
}

std::shared_ptr<const HttpTestServer::Resource> HttpTestServer::Find(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mResources.find(path);
    return found == mResources.end() ? nullptr : found->second;
}

int HttpTestServer::CountAnswer(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // operator[] starts a new path at 0, and post-increment returns the count before this answer:
    // 0 for the first.
    return mAnswers[path]++;
}

void HttpTestServer::Record(Request request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRequests.push_back(std::move(request));
}

} // namespace Kovalen::Test

// Poco is not built with ThreadSanitizer: the atomic reference counts that keep a connection's socket
// alive between the acceptor thread and the handler thread are invisible to it, so it reports the
// acceptor releasing its reference as a race with the handler's use of the socket.
extern "C" const char* __tsan_default_suppressions()
{
    // One suppression per line, in ThreadSanitizer's "race:" pattern form; the sanitizer runtime
    // reads this function's result at start-up.
    return "race:Poco::Net::TCPServer::run\n";
}
