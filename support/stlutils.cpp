/*
 * String helpers: replace_all copies the text and replaces matches left to right, tokenize splits
 * on any of a set of delimiter characters, and starts_with_nocase compares a prefix byte by byte
 * after tolower.
 */
#include "stlutils.h"

#include <cctype>

namespace Kovalen::stlutils
{

std::string replace_all(const std::string& text, const std::string& from, const std::string& to)
{
    std::string result = text;
    if (from.empty())
        return result;

    for (std::size_t pos = result.find(from); pos != std::string::npos; pos = result.find(from, pos))
    {
        result.replace(pos, from.size(), to);
        // Resuming after the inserted text keeps a replacement from being searched again:
        // replacing "a" by "aa" in "aa" gives "aaaa" and stops.
        pos += to.size();
    }
    return result;
}

void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters)
{
    std::size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos)
    {
        const std::size_t end = text.find_first_of(delimiters, start);
        // For ",,a,b" the leading delimiters are skipped and the tokens are "a" and "b"; an empty
        // token is never produced.
        tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = text.find_first_not_of(delimiters, end);
    }
}

bool starts_with_nocase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        // The unsigned char cast keeps tolower defined for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

} // namespace Kovalen::stlutils
