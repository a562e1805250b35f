#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace Poco::Net
{
class HTTPClientSession;
}

namespace Kovalen::UpdateManager
{

/** Outcome of the last transfer of an HttpClient. The numbers are fixed; 2 is unassigned. */
enum HttpResult : int
{
    kResultNone = 0,
    kResultComplete = 1,
    kResultError = 3,
    kResultInterrupted = 4,
    kResultConnectionError = 5
};

/** Fetches one URL at a time with an HTTP GET and hands the body out in chunks of at most 8192 bytes.

    http:// and scheme-less URLs are spoken in plain HTTP; https:// URLs over TLS, with the server's
    certificate and host name verified against the system's CA store (a certificate failure is a
    connection error). The session to a host and port is kept between transfers.

    Owned by its user (the resource client, or a downloader by value). One thread drives a transfer
    (StartingAt, Setup, HasBytesToRead, Read); any thread may read GetProgress, GetPosition and
    GetTotalLenght meanwhile. Failures never throw (except an unparsable URL out of Setup): they end
    in the result code and a "web" log line.
*/
class HttpClient
{
public:
    static constexpr std::size_t kReadBufferSize = 8192;

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /** Byte offset from which the following transfers ask for the body (0: the whole body). */
    HttpClient& StartingAt(std::int64_t offset);

    /** Connects, sends the GET request and receives the response head. Blocks up to the 10 s timeout
        per network step. Throws Poco::SyntaxException when the URL cannot be parsed; every other
        failure sets the result and clears HasSetupSucceeded.
    */
    HttpClient& Setup(const std::string& url);

    bool HasSetupSucceeded() const { return mSetupSucceeded; }

    /** Whether another Read should be made. Sets the result when the body has ended or broken:
        a body that ends before its announced length counts as broken, never as complete.
    */
    bool HasBytesToRead();

    /** Reads one chunk of at most 8192 bytes of the body into out. Blocks until the chunk has
        arrived, the body ends or the timeout passes. Returns the number of bytes read.
    */
    std::int64_t Read(std::ostream& out);

    double GetProgress() const { return mProgress.load(); }

    /** Starting offset of the current body + its announced length: the length of the resource. */
    std::int64_t GetTotalLenght() const { return mBodyOffset.load() + mContentLength.load(); }

    /** Put position of the output stream after the last chunk; -1 when the output had failed. */
    std::int64_t GetPosition() const { return mPosition.load(); }

    HttpResult GetResult() const { return mResult; }

    /** Offset in the resource at which the current body starts: the starting position for a partial
        (206) or unsatisfiable-range (416) answer, 0 when the server sent the whole resource (200) even
        though a range was asked for. A caller that appends to a partial file must then start it over.
    */
    std::int64_t GetBodyOffset() const { return mBodyOffset.load(); }

    /** Trusts the certificates in this PEM file (a CA or a self-signed server certificate) instead of
        the system's CA store for HTTPS sessions created afterwards; an empty path restores the system
        store. Process-wide; meant for tests and for deployments with a private CA. Throws
        Poco::Exception when the file cannot be loaded.
    */
    static void SetTrustedCertificates(const std::string& pemFile);

    /** The URL with the password of its user information replaced by a mask, for log lines. */
    static std::string MaskPassword(const std::string& url);

protected:
    void SetResult(HttpResult result) { mResult = result; }

private:
    void ResetSession();

    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    bool mSessionIsSecure = false;
    std::istream* mResponseStream = nullptr; // owned by mSession
    char mReadBuffer[kReadBufferSize];
    std::int64_t mBodyBytesRead = 0;
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int64_t> mPosition{0};
    HttpResult mResult = kResultNone;
    bool mSetupSucceeded = false;
    std::atomic<std::int64_t> mContentLength{0};
    std::atomic<std::int64_t> mStartingPosition{0};
    std::atomic<std::int64_t> mBodyOffset{0};
};

} // namespace Kovalen::UpdateManager
