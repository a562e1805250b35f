#pragma once

#include <boost/filesystem/path.hpp>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "TempDir.h"

namespace Kovalen::Test
{

/** A real HTTP proxy on 127.0.0.1 for tests: Debian's tinyproxy, started on a free port with a
    configuration of its own in a temporary folder, and stopped (by its process id) with the object.
    It forwards plain requests and tunnels CONNECT to any port.

        const std::string missing = TestProxy::MissingPrerequisite();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        TestProxy proxy;
        ScopedEnvironmentVariable variable("http_proxy", proxy.Url());

    Throws std::runtime_error when it cannot be started. Log() may be read from any thread.
*/
class TestProxy
{
public:
    struct Options
    {
        explicit Options(std::string user = {}, std::string password = {}, bool refuse = false)
            : user(std::move(user)), password(std::move(password)), refuse(refuse)
        {
        }

        /** When set, the proxy asks for these credentials (HTTP Basic) and answers 407 without them. */
        std::string user;
        std::string password;
        /** Refuses every client with 403, as a proxy that does not serve this host. */
        bool refuse = false;
    };

    explicit TestProxy(const Options& options);
    TestProxy() : TestProxy(Options()) {}
    ~TestProxy();

    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    /** Empty when a proxy can be started here; otherwise the reason, to skip. */
    static std::string MissingPrerequisite();

    std::uint16_t Port() const { return mPort; }

    /** "http://127.0.0.1:PORT", with "user:password@" when the proxy asks for credentials. */
    std::string Url() const;

    /** What the proxy logged so far: one line per connection and per request it forwarded. */
    std::string Log() const;

private:
    bool Start(const Options& options);
    void Stop();

    TempDir mDir;
    Options mOptions;
    std::uint16_t mPort = 0;
    pid_t mPid = -1;
};

} // namespace Kovalen::Test
