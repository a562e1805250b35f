#pragma once

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>

#include "HttpClient.h"

namespace Kovalen::UpdateManager
{

/** Fetches one JSON document (a product description) and parses it into a property tree.

    Owned by its caller, used by one thread at a time; requests to the same host and port share the
    HTTP session. Each request ends within its deadline (after the connection is made): the thread
    that asks, the window's, must not wait on a server that sends slowly. Failures are reported by a
    false return, with GetResult telling a connection failure (kResultConnectionError) from the
    others; only an unparsable URL throws.
*/
class HttpResourceClient : public HttpClient
{
public:
    /** Largest body accepted: far above any product document, far below a memory problem. */
    static constexpr std::int64_t kMaxBodySize = std::int64_t{4} * 1024 * 1024;

    static constexpr std::chrono::milliseconds kDefaultDeadline{10000};

    /** deadline: the longest a request may take once connected, head and body together. */
    explicit HttpResourceClient(std::chrono::milliseconds deadline = kDefaultDeadline);

    /** Blocks until the document is read or the transfer fails. Returns true when a complete body
        was parsed as JSON into tree (replacing its content); false otherwise, leaving tree as it was.
        progress is accepted for the caller's convenience and never called.
    */
    bool Get(const std::string& url, boost::property_tree::ptree& tree, std::function<void(double)> progress);

private:
    bool Fetch(const std::string& url, std::stringstream& body);

    std::chrono::milliseconds mDeadline;
};

} // namespace Kovalen::UpdateManager
