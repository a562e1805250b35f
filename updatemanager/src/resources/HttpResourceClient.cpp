#include "HttpResourceClient.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "JsonReader.h"
#include "Log.h"

namespace Kovalen::UpdateManager
{

HttpResourceClient::HttpResourceClient(std::chrono::milliseconds deadline) : mDeadline(deadline)
{
}

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& tree,
                             std::function<void(double)> /*progress*/)
{
    std::stringstream body;
    const auto deadline = std::chrono::steady_clock::now() + mDeadline;
    SetDeadline(deadline);
    bool fetched = false;
    try
    {
        fetched = Fetch(url, body);
    }
    catch (...)
    {
        SetDeadline(std::nullopt);
        throw;
    }
    SetDeadline(std::nullopt);
    if (!fetched)
    {
        // A body broken off by the deadline is told apart from one the server broke off.
        if (HasSetupSucceeded() && GetResult() != kResultComplete && GetResult() != kResultError &&
            std::chrono::steady_clock::now() >= deadline)
        {
            buildLog("web", ELogLevel::Error, "No complete answer from ", MaskCredentials(url), " within ",
                     mDeadline.count(), " ms");
        }
        return false;
    }

    try
    {
        // Refuses nesting deep enough to exhaust the stack of the recursive parser.
        JsonReader::Read(body.str(), tree);
        return true;
    }
    catch (const boost::property_tree::json_parser::json_parser_error& e)
    {
        buildLog("web", ELogLevel::Error, "Invalid json format Response: ", e.what());
        return false;
    }
}

bool HttpResourceClient::Fetch(const std::string& url, std::stringstream& body)
{
    Setup(url);
    if (!HasSetupSucceeded())
        return false;

    // A product document is small; a larger answer is refused before it can fill memory.
    if (GetTotalLenght() > kMaxBodySize)
    {
        buildLog("web", ELogLevel::Error, "Response too large: ", GetTotalLenght(), " bytes from ",
                 MaskCredentials(url));
        SetResult(kResultError);
        return false;
    }
    std::int64_t received = 0;
    while (HasBytesToRead())
    {
        received += Read(body);
        if (received > kMaxBodySize)
        {
            buildLog("web", ELogLevel::Error, "Response too large: more than ", kMaxBodySize, " bytes from ",
                     MaskCredentials(url));
            SetResult(kResultError);
            return false;
        }
    }
    return GetResult() == kResultComplete;
}

} // namespace Kovalen::UpdateManager
