#include "HttpResourceClient.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "JsonReader.h"
#include "Log.h"

namespace Kovalen::UpdateManager
{

bool HttpResourceClient::Get(const std::string& url, boost::property_tree::ptree& tree,
                             std::function<void(double)> /*progress*/)
{
    std::stringstream body;
    Setup(url);
    if (!HasSetupSucceeded())
        return false;

    // A product document is small; a larger answer is refused before it can fill memory.
    if (GetTotalLenght() > kMaxBodySize)
    {
        buildLog("web", ELogLevel::Error, "Response too large: ", GetTotalLenght(), " bytes from ",
                 MaskPassword(url));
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
                     MaskPassword(url));
            SetResult(kResultError);
            return false;
        }
    }
    if (GetResult() != kResultComplete)
        return false;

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

} // namespace Kovalen::UpdateManager
