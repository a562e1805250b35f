/*
 * Picks the proxy for a request from the environment. For reads the scheme's proxy variable,
 * consults the no_proxy list through Bypasses, and parses the value with Parse, rewording a parse
 * failure to include the variable's name and a masked value. Trim and Lower normalise texts before
 * comparison, and ReadVariable returns the first non-empty variable among the given names, in
 * order.
 */
#include "ProxySettings.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "HttpClient.h"
#include "stlutils.h"

namespace Kovalen::UpdateManager
{

namespace
{

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // find_last_not_of cannot fail here, because first has already found a non-blank character.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The first of the variables that is set to something, with its name; nothing when none is.
std::optional<std::pair<std::string, std::string>> ReadVariable(std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return std::make_pair(std::string(name), std::string(value));
    }
    return std::nullopt;
}

} // namespace

ProxySettings::Proxy ProxySettings::Parse(const std::string& url)
{
    const std::string text = Trim(url);
    const std::string full = text.find("://") == std::string::npos ? "http://" + text : text;
    Poco::URI uri;
    try
    {
        uri = Poco::URI(full);
    }
    catch (const Poco::Exception& e)
    {
        throw std::invalid_argument("not a proxy URL (" + e.displayText() + ")");
    }
    if (Lower(uri.getScheme()) != "http")
        throw std::invalid_argument("only http:// proxies are supported, not " + uri.getScheme() + "://");
    if (uri.getHost().empty())
        throw std::invalid_argument("the proxy URL names no host");

    Proxy proxy;
    proxy.host = uri.getHost();
    proxy.port = uri.getSpecifiedPort() != 0 ? uri.getSpecifiedPort() : kDefaultPort;
    // Split before decoding: an encoded colon belongs to the password.
    const std::string& userInfo = uri.getUserInfo();
    // With no colon, substr(0, npos) takes the whole user info as the user, and the password stays
    // empty.
    const std::size_t colon = userInfo.find(':');
    Poco::URI::decode(userInfo.substr(0, colon), proxy.user);
    if (colon != std::string::npos)
        Poco::URI::decode(userInfo.substr(colon + 1), proxy.password);

    const std::string host = proxy.host.find(':') == std::string::npos ? proxy.host : "[" + proxy.host + "]";
    proxy.display = "http://";
    if (!proxy.user.empty())
        proxy.display += proxy.user + (proxy.password.empty() ? "" : ":********") + "@";
    proxy.display += host + ":" + std::to_string(proxy.port);
    return proxy;
}

bool ProxySettings::Bypasses(const std::string& noProxy, const std::string& host)
{
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (Trim(noProxy) == "*")
        return true;
    // curl separates entries with commas, and takes white space between them too.
    std::vector<std::string> parts;
    stlutils::tokenize(noProxy, parts, ", \t");
    for (const std::string& part : parts)
    {
        std::string entry = Lower(Trim(part));
        // Leading dots are dropped so that ".example.org" behaves like "example.org".
        while (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        if (!entry.empty() && entry.back() == '.')
            entry.pop_back();
        // An IPv6 address may be written in brackets.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (entry.empty())
            continue;
        if (entry == "*" || name == entry)
            return true;
        // This is a suffix match on a label boundary: the entry example.org matches
        // cdn.example.org but not badexample.org, because the character before the suffix must be
        // a dot.
        if (name.size() > entry.size() &&
            name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::optional<ProxySettings::Proxy> ProxySettings::For(const std::string& scheme, const std::string& host)
{
    const bool secure = Lower(scheme) == "https";
    const auto variable =
        secure ? ReadVariable({"https_proxy", "HTTPS_PROXY"}) : ReadVariable({"http_proxy", "HTTP_PROXY"});
    if (!variable)
        return std::nullopt;
    // no_proxy is read only after a proxy variable is found, so a bypassed host returns nothing
    // before the proxy value is ever parsed.
    if (const auto noProxy = ReadVariable({"no_proxy", "NO_PROXY"});
        noProxy && Bypasses(noProxy->second, host))
        return std::nullopt;
    try
    {
        return Parse(variable->second);
    }
    catch (const std::invalid_argument& e)
    {
        // The message names the variable and shows its value only after passing it through
        // HttpClient::MaskCredentials, as the contract of For promises.
        throw std::invalid_argument(variable->first + "=" + HttpClient::MaskCredentials(variable->second) +
                                    " cannot be used: " + e.what());
    }
}

} // namespace Kovalen::UpdateManager
