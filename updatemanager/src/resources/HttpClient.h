#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ProxySettings.h"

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
    connection error). Requests go through the proxy that the environment names (ProxySettings),
    https ones through a CONNECT tunnel. The session to a host and port is kept between transfers.

    Owned by its user (the resource client, or a downloader by value). One thread drives a transfer
    (StartingAt, Setup, HasBytesToRead, Read); any thread may read GetProgress, GetPosition,
    GetTotalLenght and GetResourceLength meanwhile. Failures never throw (except an unparsable URL out
    of Setup): they end in the result code and a "web" log line.

    Waits for the server's answer and body are made in slices of kWaitSlice, so that a stop check
    (SetStopCheck) or a deadline (SetDeadline) ends them within one slice however slowly the server
    sends; without either, a wait ends after the 10 s timeout without a byte.
*/
class HttpClient
{
public:
    static constexpr std::size_t kReadBufferSize = 8192;
    static constexpr std::chrono::milliseconds kWaitSlice{100};

    HttpClient();
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /** Byte offset from which the following transfers ask for the body (0: the whole body). */
    HttpClient& StartingAt(std::int64_t offset);

    /** Byte ranges the following transfers ask for, as the value of a Range header after "bytes="
        ("0-99,200-299"); they then ignore the starting position. Empty: back to the starting position.
    */
    HttpClient& RequestingRanges(std::string ranges)
    {
        mRanges = std::move(ranges);
        return *this;
    }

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

    /** Reads the bytes of the body that have arrived, at most 8192, into out; waits only while
        none has, until one does, the body ends, the wait is stopped or times out (the body then
        counts as broken). Returns the number of bytes read.
    */
    std::int64_t Read(std::ostream& out);

    /** Asked on the driving thread at least once per kWaitSlice while a transfer waits for the
        server; when it returns true the wait ends and the transfer counts as broken (a connection
        error during Setup, an interruption during the body). Empty: never stop.
    */
    void SetStopCheck(std::function<bool()> shouldStop) { mWaits.shouldStop = std::move(shouldStop); }

    /** Waits for the server end at this time too, as the stop check ends them; nothing: no deadline. */
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline)
    {
        mWaits.deadline = deadline;
    }

    double GetProgress() const { return mProgress.load(); }

    /** Starting position + the content length of the last answer. */
    std::int64_t GetTotalLenght() const { return mStartingPosition.load() + mContentLength.load(); }

    /** The length of the resource as the last answer tells it: where its body starts within the
        resource + its content length. Differs from GetTotalLenght when the server did not answer
        from the starting position (a whole body for a range request).
    */
    std::int64_t GetResourceLength() const { return mBodyOffset.load() + mContentLength.load(); }

    /** Put position of the output stream after the last chunk; -1 when the output had failed. */
    std::int64_t GetPosition() const { return mPosition.load(); }

    HttpResult GetResult() const { return mResult; }

    /** HTTP status of the last answer; 0 when none came. Driving thread only. */
    int GetStatus() const { return mStatus; }

    /** The Content-Type of the last answer, empty when it had none. Driving thread only. */
    const std::string& GetContentType() const { return mContentType; }

    /** Offset in the resource at which the current body starts: 0 for a whole body (200), even when
        a range was asked for; for a partial one (206) the first byte its Content-Range names (the
        starting position when it names none); the starting position otherwise. A caller that
        appends to a partial file must start it over, or give up, when this is not the file's size.
    */
    std::int64_t GetBodyOffset() const { return mBodyOffset.load(); }

    /** Trusts the certificates in this PEM file (a CA or a self-signed server certificate) instead of
        the system's CA store for HTTPS sessions created afterwards; an empty path restores the system
        store. Process-wide; meant for tests and for deployments with a private CA. Throws
        Poco::Exception when the file cannot be loaded.
    */
    static void SetTrustedCertificates(const std::string& pemFile);

    /** The URL for log lines: the password of its user information, its query and its fragment
        replaced by a mask (a signed link's query is as much a credential as a password).
    */
    static std::string MaskCredentials(const std::string& url);

protected:
    void SetResult(HttpResult result) { mResult = result; }

private:
    class SessionWaits;
    template <class Session>
    class WaitingSession;

    // What ends a wait for the server besides data: read by the session on the driving thread.
    struct WaitPolicy
    {
        std::function<bool()> shouldStop;
        std::optional<std::chrono::steady_clock::time_point> deadline;
    };

    void MakeSession(bool secure);
    void ResetSession();
    // Adds to n the bytes read into buffer, up to size; may throw, with n telling what was read.
    void ReadAvailable(char* buffer, std::int64_t size, std::int64_t& n);

    WaitPolicy mWaits;
    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
    SessionWaits* mSessionWaits = nullptr; // the same object as mSession
    bool mSessionIsSecure = false;
    std::optional<ProxySettings::Proxy> mProxy; // the proxy mSession goes through; nothing: direct
    std::istream* mResponseStream = nullptr;    // owned by mSession
    char mReadBuffer[kReadBufferSize];
    std::int64_t mBodyBytesRead = 0;
    std::atomic<double> mProgress{0.0};
    std::atomic<std::int64_t> mPosition{0};
    HttpResult mResult = kResultNone;
    std::string mRanges;
    int mStatus = 0;
    std::string mContentType;
    bool mSetupSucceeded = false;
    std::atomic<std::int64_t> mContentLength{0};
    std::atomic<std::int64_t> mStartingPosition{0};
    std::atomic<std::int64_t> mBodyOffset{0};
};

} // namespace Kovalen::UpdateManager
