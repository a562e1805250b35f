#include "HttpResourceClient.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "Log.h"

namespace Kovalen::UpdateManager
{

namespace
{

// Deepest nesting of objects and arrays in text, ignoring brackets inside strings; stops counting
// once limit is passed.
int NestingDepth(const std::string& text, int limit)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
        {
            inString = true;
        }
        else if (c == '{' || c == '[')
        {
            if (++depth > deepest)
                deepest = depth;
            if (deepest > limit)
                break;
        }
        else if (c == '}' || c == ']')
        {
            --depth;
        }
    }
    return deepest;
}

} // namespace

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
        if (NestingDepth(body.str(), kMaxJsonDepth) > kMaxJsonDepth)
        {
            throw boost::property_tree::json_parser::json_parser_error(
                "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", "", 0);
        }
        boost::property_tree::ptree document;
        body.seekg(0);
        boost::property_tree::json_parser::read_json(body, document);
        tree.swap(document);
        return true;
    }
    catch (const boost::property_tree::json_parser::json_parser_error& e)
    {
        buildLog("web", ELogLevel::Error, "Invalid json format Response: ", e.what());
        return false;
    }
}

} // namespace Kovalen::UpdateManager
