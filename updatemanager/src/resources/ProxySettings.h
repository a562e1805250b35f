#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Kovalen::UpdateManager
{

/** Which proxy a request goes through, read from the environment the way curl reads it.

    https:// URLs use https_proxy, http:// ones http_proxy; each falls back to its upper-case form
    (HTTPS_PROXY, HTTP_PROXY) when the lower-case one is unset or empty. no_proxy (else NO_PROXY)
    lists the hosts reached directly, separated by commas: "*" alone means every host; any other
    entry matches the host itself and every host below it ("example.org" and ".example.org" both
    match example.org and cdn.example.org), without regard to case.

    A proxy is given as "[http://][user[:password]@]host[:port]" (port 1080 when none, as curl
    has it); user and password may be percent-encoded. Only HTTP proxies are spoken: an https
    request reaches its server through a CONNECT tunnel, so its certificate is still checked
    against the server's own name.

    Stateless; reads the environment at every call, from any thread (the environment must not be
    changed meanwhile).
*/
class ProxySettings
{
public:
    struct Proxy
    {
        std::string host;
        std::uint16_t port = 0;
        std::string user;
        std::string password;
        /** The proxy for log lines: "http://host:port", with "user:********@" when it has a user. */
        std::string display;

        bool operator==(const Proxy& other) const
        {
            return host == other.host && port == other.port && user == other.user &&
                   password == other.password;
        }
    };

    static constexpr std::uint16_t kDefaultPort = 1080;

    /** The proxy for a request to host over scheme ("http" or "https"); nothing for a direct one.
        Throws std::invalid_argument, with the variable's name and the masked value, when the
        variable names a proxy that cannot be used (another scheme, no host, a bad port): the
        request must fail rather than quietly go around the proxy the user asked for.
    */
    static std::optional<Proxy> For(const std::string& scheme, const std::string& host);

    /** Whether a no_proxy list sends host around the proxy. */
    static bool Bypasses(const std::string& noProxy, const std::string& host);

    /** Parses a proxy's URL as the variables give it. Throws std::invalid_argument. */
    static Proxy Parse(const std::string& url);
};

} // namespace Kovalen::UpdateManager
