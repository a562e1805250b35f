/*
 * Parses JSON text or a file into a property tree after a quick scan of its nesting depth, so
 * over-deep input is refused before the recursive parser ever sees it. Read and ReadFile both end
 * in Parse, which checks the depth, parses into a local tree and only then swaps it into the
 * caller's, so the caller's tree is untouched by any failure. Every failure, including a file that
 * cannot be opened or read, surfaces as json_parser_error.
 */
#include "JsonReader.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace Kovalen::UpdateManager
{

namespace
{
void Parse(const std::string& text, const std::string& name, boost::property_tree::ptree& tree)
{
    if (!JsonReader::IsWithinDepthLimit(text))
        throw boost::property_tree::json_parser_error("nesting too deep", name, 0);
    std::istringstream stream(text);
    boost::property_tree::ptree parsed;
    boost::property_tree::read_json(stream, parsed);
    // Swapping a fully parsed local tree in last keeps the caller's tree unchanged whenever
    // read_json throws.
    tree.swap(parsed);
}
} // namespace

void JsonReader::Read(const std::string& text, boost::property_tree::ptree& tree)
{
    Parse(text, "", tree);
}

void JsonReader::ReadFile(const boost::filesystem::path& path, boost::property_tree::ptree& tree)
{
    std::ifstream file(path.string(), std::ios::binary);
    if (!file)
        throw boost::property_tree::json_parser_error("cannot open file", path.string(), 0);
    std::string text;
    try
    {
        // A directory opens but fails on the first read, with an exception of the stream buffer.
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    catch (const std::exception& e)
    {
        throw boost::property_tree::json_parser_error(std::string("cannot read file: ") + e.what(),
                                                      path.string(), 0);
    }
    // A read error that did not throw still fails here rather than parsing partial text.
    if (file.bad())
        throw boost::property_tree::json_parser_error("cannot read file", path.string(), 0);
    Parse(text, path.string(), tree);
}

bool JsonReader::IsWithinDepthLimit(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside strings do not count: in ["{"] the brace is quoted, so depth peaks at 1.
    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
            {
                escaped = false;
            }
            else if (c == '\\')
            {
                escaped = true;
            }
            else if (c == '"')
            {
                inString = false;
            }
            continue;
        }
        if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > kMaxDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            --depth;
        }
    }
    return true;
}

} // namespace Kovalen::UpdateManager
