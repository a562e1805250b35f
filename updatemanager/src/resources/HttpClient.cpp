#include "HttpClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/Socket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "Log.h"
#include "OpenSsl.h"
#include "stlutils.h"

namespace Kovalen::UpdateManager
{

namespace
{

const Poco::Timespan kTimeout(10, 0);
const char* const kMask = "********";

std::mutex sTlsMutex;
Poco::Net::Context::Ptr sTlsContext; // guarded by sTlsMutex; created on first HTTPS use

Poco::Net::Context::Ptr MakeTlsContext(const std::string& pemFile)
{
    // Strict: the server must present a certificate, and its host name is checked even for
    // localhost (Poco skips that check for loopback names in relaxed mode).
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, pemFile, Poco::Net::Context::VERIFY_STRICT,
                               9, pemFile.empty(), "HIGH:!aNULL:!eNULL:!MD5:!RC4:@STRENGTH");
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    return context;
}

Poco::Net::Context::Ptr TlsContext()
{
    OpenSsl::KeepInitialised();
    std::lock_guard<std::mutex> lock(sTlsMutex);
    if (sTlsContext.isNull())
        sTlsContext = MakeTlsContext({});
    return sTlsContext;
}

// The non-negative decimal number that starts at text[i], read up to the first other character;
// i is left there. Nothing when text[i] is no digit or the number does not fit.
std::optional<std::int64_t> ReadNumber(const std::string& text, std::size_t& i)
{
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    const char* begin = text.data() + i;
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc())
        return std::nullopt;
    i += static_cast<std::size_t>(stop - begin);
    return value;
}

// The first byte position of a Content-Range value of the form "bytes FIRST-LAST/LENGTH" (unit
// compared without regard to case); nothing when the value does not begin that way.
std::optional<std::int64_t> ParseFirstBytePosition(const std::string& text)
{
    if (!stlutils::starts_with_nocase(text, "bytes"))
        return std::nullopt;
    std::size_t i = 5;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const std::optional<std::int64_t> value = ReadNumber(text, i);
    if (!value || i == text.size() || text[i] != '-')
        return std::nullopt;
    return value;
}

// The number after the last '/' of a Content-Range value: leading white space skipped, digits up to
// the first other character. Nothing when there are no digits or the number does not fit.
std::optional<std::int64_t> ParseCompleteLength(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return ReadNumber(text, i);
}

// " through the proxy ..." for log lines; empty for a direct connection.
std::string Through(const std::optional<ProxySettings::Proxy>& proxy)
{
    return proxy ? " through the proxy " + proxy->display : std::string();
}

double Fraction(std::int64_t position, std::int64_t total)
{
    // No announced length: nothing sensible to show.
    if (total <= 0)
        return 0.0;
    return static_cast<double>(position) / static_cast<double>(total);
}

} // namespace

// The waits of a session, reached through the session's base type.
class HttpClient::SessionWaits
{
public:
    virtual ~SessionWaits() = default;

    /** Returns once bytes can be read without blocking, or the connection has ended or failed.
        Throws Poco::TimeoutException when the stop check, the deadline or the idle timeout ends
        the wait.
    */
    virtual void WaitForData() = 0;

    /** Whether bytes have arrived that a read takes without blocking. */
    virtual bool HasDataReady() = 0;
};

// A session whose reads of a body wait in slices. Poco reads a body through the session's read(),
// which blocks in the socket until data comes or the whole timeout has passed; waiting here first
// lets a stop or a deadline end the wait within one slice.
template <class Session>
class HttpClient::WaitingSession final : public Session, public HttpClient::SessionWaits
{
public:
    template <class... Args>
    explicit WaitingSession(const WaitPolicy& policy, Args&&... args)
        : Session(std::forward<Args>(args)...), mPolicy(policy)
    {
    }

    void WaitForData() override
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point idleEnd =
            Clock::now() + std::chrono::microseconds(kTimeout.totalMicroseconds());
        for (;;)
        {
            if (HasDataReady())
                return;
            if (mPolicy.shouldStop && mPolicy.shouldStop())
                throw Poco::TimeoutException("transfer stopped");
            const Clock::time_point now = Clock::now();
            Clock::time_point end = std::min(idleEnd, now + kWaitSlice);
            if (mPolicy.deadline)
            {
                if (now >= *mPolicy.deadline)
                    throw Poco::TimeoutException("deadline passed");
                end = std::min(end, *mPolicy.deadline);
            }
            if (now >= idleEnd)
                throw Poco::TimeoutException("no data within the timeout");
            const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(end - now);
            // Readable also means closed or failed: the read then tells which.
            if (this->socket().poll(Poco::Timespan(slice.count()),
                                    Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
            {
                return;
            }
        }
    }

    bool HasDataReady() override { return this->buffered() > 0 || this->socket().available() > 0; }

protected:
    int read(char* buffer, std::streamsize length) override
    {
        if (this->buffered() == 0)
            WaitForData();
        return Session::read(buffer, length);
    }

private:
    const WaitPolicy& mPolicy;
};

std::string HttpClient::MaskCredentials(const std::string& url)
{
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
    std::string masked = url;
    const std::size_t at = url.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= start)
    {
        const std::size_t colon = url.find(':', start);
        if (colon < at && colon + 1 != at)
            masked = url.substr(0, colon + 1) + kMask + url.substr(at);
    }
    // A signed link carries its signature (and what it grants) in the query; a fragment may hold
    // anything. Both are kept out of log lines whole.
    const std::size_t query = masked.find_first_of("?#", start);
    if (query == std::string::npos)
        return masked;
    const std::size_t fragment = masked.find('#', query);
    std::string result = masked.substr(0, query);
    if (masked[query] == '?')
        result += query + 1 == std::min(fragment, masked.size()) ? "?" : std::string("?") + kMask;
    if (fragment != std::string::npos)
        result += fragment + 1 == masked.size() ? "#" : std::string("#") + kMask;
    return result;
}

HttpClient::HttpClient()
{
    MakeSession(false);
}

HttpClient::~HttpClient() = default;

void HttpClient::MakeSession(bool secure)
{
    if (secure)
    {
        auto session = std::make_unique<WaitingSession<Poco::Net::HTTPSClientSession>>(mWaits, TlsContext());
        mSessionWaits = session.get();
        mSession = std::move(session);
    }
    else
    {
        auto session = std::make_unique<WaitingSession<Poco::Net::HTTPClientSession>>(mWaits);
        mSessionWaits = session.get();
        mSession = std::move(session);
    }
    mSession->setTimeout(kTimeout);
    mSessionIsSecure = secure;
    // A new session has no host yet: the next Setup sets host, port and proxy together.
    mProxy.reset();
}

void HttpClient::SetTrustedCertificates(const std::string& pemFile)
{
    OpenSsl::KeepInitialised();
    Poco::Net::Context::Ptr context = MakeTlsContext(pemFile);
    std::lock_guard<std::mutex> lock(sTlsMutex);
    sTlsContext = context;
}

HttpClient& HttpClient::StartingAt(std::int64_t offset)
{
    mStartingPosition = offset;
    return *this;
}

void HttpClient::ResetSession()
{
    mResponseStream = nullptr;
    mSession->reset();
}

HttpClient& HttpClient::Setup(const std::string& url)
{
    mResult = kResultNone;
    mProgress = 0.0;
    mBodyBytesRead = 0;
    mStatus = 0;
    mContentType.clear();
    const std::int64_t startingPosition = mStartingPosition;
    mBodyOffset = startingPosition;

    // A body left half-read by an abandoned transfer would be taken for the next response head.
    if (mResponseStream != nullptr)
        ResetSession();

    std::string fullUrl = url;
    const bool secure = stlutils::starts_with_nocase(url, "https://");
    if (!secure && !stlutils::starts_with_nocase(url, "http:/"))
        fullUrl = "http://" + url;

    const Poco::URI uri(fullUrl);
    buildLog("web", ELogLevel::Debug, "Request URI: ", MaskCredentials(uri.toString()));

    std::optional<ProxySettings::Proxy> proxy;
    try
    {
        proxy = ProxySettings::For(secure ? "https" : "http", uri.getHost());
        if (secure != mSessionIsSecure)
            MakeSession(secure);
        if (uri.getHost() != mSession->getHost() || uri.getPort() != mSession->getPort() ||
            !(proxy == mProxy))
        {
            mSession->reset();
            mSession->setHost(uri.getHost());
            mSession->setPort(uri.getPort());
            // Poco speaks to the proxy itself: absolute request targets for http, a CONNECT tunnel
            // for https (the TLS session, and its certificate check, then runs with the server).
            Poco::Net::HTTPClientSession::ProxyConfig config;
            if (proxy)
            {
                config.host = proxy->host;
                config.port = proxy->port;
                config.username = proxy->user;
                config.password = proxy->password;
            }
            mSession->setProxyConfig(config);
            mProxy = proxy;
        }
        if (proxy)
            buildLog("web", ELogLevel::Debug, "Through the proxy ", proxy->display);

        // The query goes out as it was given (a signed link's signature covers it byte for byte);
        // the fragment never leaves the client.
        std::string target = uri.getPathAndQuery();
        if (target.empty() || target[0] != '/')
            target = "/" + target;
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target,
                                       Poco::Net::HTTPMessage::HTTP_1_1);

        if (!uri.getUserInfo().empty())
        {
            std::string user;
            std::string password;
            Poco::Net::HTTPCredentials::extractCredentials(uri, user, password);
            // The password stays out of the log.
            buildLog("web", ELogLevel::Debug, "Authenticate with ", user, ":", password.empty() ? "" : kMask);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }

        if (!mRanges.empty())
            request.set("Range", "bytes=" + mRanges);
        else if (startingPosition > 0)
            request.set("Range", "bytes=" + std::to_string(startingPosition) + "-");

        // The request stays in the session's buffer until flushed: it must be out before the wait.
        mSession->sendRequest(request).flush();
        mSessionWaits->WaitForData();
        Poco::Net::HTTPResponse response;
        std::istream& body = mSession->receiveResponse(response);
        mResponseStream = &body;
        if (body.fail() || body.bad())
        {
            mSetupSucceeded = false;
            ResetSession();
            mResult = kResultConnectionError;
            return *this;
        }

        if (CLog::getInstance()->IsEnabled("web", ELogLevel::Debug))
        {
            std::ostringstream head;
            response.write(head);
            buildLog("web", ELogLevel::Debug, "Response Header: ", head.str());
        }

        const std::int64_t contentLength = response.getContentLength64();
        if (contentLength < Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH)
            throw Poco::Net::MessageException("Negative Content-Length", std::to_string(contentLength));
        mContentLength = contentLength;
        const Poco::Net::HTTPResponse::HTTPStatus status = response.getStatus();
        mStatus = static_cast<int>(status);
        mContentType = response.get("Content-Type", "");
        mSetupSucceeded = status == Poco::Net::HTTPResponse::HTTP_OK ||
                          status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT;
        // A whole body (200) starts at byte 0 whatever range was asked for; a partial one (206)
        // where its Content-Range says, which need not be where it was asked to start.
        if (status == Poco::Net::HTTPResponse::HTTP_OK)
        {
            mBodyOffset = 0;
        }
        else if (status == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT && response.has("Content-Range"))
        {
            const std::string contentRange = response.get("Content-Range");
            if (const std::optional<std::int64_t> first = ParseFirstBytePosition(contentRange))
            {
                mBodyOffset = *first;
            }
            else
            {
                buildLog("web", ELogLevel::Error, "Bad response header: Content-Range: ", contentRange);
                mSetupSucceeded = false;
                mResult = kResultError;
            }
        }

        if (status == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        {
            const std::string contentRange = response.get("Content-Range");
            const std::size_t slash = contentRange.rfind('/');
            if (slash != std::string::npos)
            {
                const std::optional<std::int64_t> completeLength =
                    ParseCompleteLength(contentRange.substr(slash + 1));
                if (completeLength)
                {
                    mContentLength = *completeLength - startingPosition;
                    mSetupSucceeded = mContentLength == 0;
                }
                else
                {
                    buildLog("web", ELogLevel::Error, "Bad response header: Content-Range: ", contentRange);
                    mResult = kResultError;
                }
            }
        }

        // Through a proxy, a refusal may be the proxy's own (407, 403, 502): the line says where
        // the answer came through.
        if (proxy && !mSetupSucceeded && mResult == kResultNone &&
            status != Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE)
        {
            buildLog("web", ELogLevel::Error, "Answer ", static_cast<int>(status), " ", response.getReason(),
                     " to ", MaskCredentials(url), " through the proxy ", proxy->display);
        }

        mProgress = Fraction(mPosition, GetResourceLength());
        return *this;
    }
    catch (const Poco::Exception& e)
    {
        // A transfer stopped on request has not failed to connect.
        if (!mWaits.shouldStop || !mWaits.shouldStop())
            buildLog("web", ELogLevel::Error, "Error connecting to ", MaskCredentials(url), Through(proxy),
                     ": ", e.displayText());
    }
    catch (const std::exception& e)
    {
        buildLog("web", ELogLevel::Error, "Error connecting to ", MaskCredentials(url), Through(proxy), ": ",
                 e.what());
    }
    mSetupSucceeded = false;
    ResetSession();
    mResult = kResultConnectionError;
    return *this;
}

bool HttpClient::HasBytesToRead()
{
    if (mResponseStream == nullptr)
        return false;

    // No announced length counts as nothing more to read.
    const std::int64_t contentLength = mContentLength;
    const bool ended = contentLength < 0 || mBodyBytesRead >= contentLength;
    if (!ended && mResponseStream->good())
        return true;

    mResponseStream = nullptr;
    if (ended)
    {
        mResult = kResultComplete;
    }
    else
    {
        // A connection closed before the announced length reads as end of stream rather than as a
        // failed stream: it is a broken body all the same, never a complete one.
        mSession->reset();
        mResult = mPosition < GetResourceLength() ? kResultInterrupted : kResultError;
    }
    return false;
}

void HttpClient::ReadAvailable(char* buffer, std::int64_t size, std::int64_t& n)
{
    // Only the first byte may be waited for; after it, what has arrived, up to size.
    while (n < size)
    {
        if (n > 0 && mResponseStream->rdbuf()->in_avail() <= 0 && !mSessionWaits->HasDataReady())
            break;
        mResponseStream->read(buffer + n, 1);
        if (mResponseStream->gcount() != 1)
            break;
        ++n;
        n += mResponseStream->readsome(buffer + n, static_cast<std::streamsize>(size - n));
    }
}

std::int64_t HttpClient::Read(std::ostream& out)
{
    if (mResponseStream == nullptr)
        return 0;
    std::int64_t n = 0;
    try
    {
        ReadAvailable(mReadBuffer, static_cast<std::int64_t>(kReadBufferSize), n);
    }
    catch (const std::exception& e)
    {
        // Poco's streams report network failures through the stream state; anything thrown here
        // is a broken body all the same.
        buildLog("web", ELogLevel::Error, "Error reading response: ", e.what());
        mResponseStream->setstate(std::ios::badbit);
    }
    if (n > 0)
    {
        out.write(mReadBuffer, static_cast<std::streamsize>(n));
        const std::int64_t position = out.fail() ? -1 : static_cast<std::int64_t>(out.tellp());
        mPosition = position;
        mProgress = Fraction(position, GetResourceLength());
        mBodyBytesRead += n;
    }
    if (mResponseStream->bad())
        mSession->reset();
    return n;
}

} // namespace Kovalen::UpdateManager
