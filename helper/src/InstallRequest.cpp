#include "InstallRequest.h"

namespace Kovalen::Helper
{

namespace
{

constexpr std::string_view kBareCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789_@%+=:,./-";

// Longer than any path the kernel opens; keeps a hostile request from costing more than a page.
constexpr std::size_t kMaxPathLength = 4096;

} // namespace

bool InstallRequest::Parse(std::string_view message, std::string& path, std::string& error)
{
    if (message.substr(0, kCommandPrefix.size()) != kCommandPrefix)
    {
        error = "unsupported request: only \"run /usr/sbin/installer -verboseR -target / -pkg PATH\" "
                "is accepted";
        return false;
    }
    const std::string_view word = message.substr(kCommandPrefix.size());
    if (word.empty())
    {
        error = "unsupported request: no package path";
        return false;
    }

    std::string parsed;
    if (word.front() == '\'')
    {
        if (!ParseQuoted(word, parsed))
        {
            error = "unsupported request: the package path must be one bare word or one single-quoted "
                    "word";
            return false;
        }
    }
    else if (word.find_first_not_of(kBareCharacters) == std::string_view::npos)
    {
        parsed.assign(word);
    }
    else
    {
        error = "unsupported request: the package path must be one bare word or one single-quoted word";
        return false;
    }

    // The kernel cannot open these, and a zero byte would cut the path short in an open call.
    if (parsed.empty() || parsed.front() != '/' || parsed.find('\0') != std::string::npos ||
        parsed.size() > kMaxPathLength)
    {
        error = "unsupported request: the package path must be an absolute path";
        return false;
    }
    path = std::move(parsed);
    return true;
}

// 'abc' or 'it'\''s': single-quoted runs joined by \' ; nothing may follow the closing quote.
bool InstallRequest::ParseQuoted(std::string_view word, std::string& path)
{
    std::string result;
    std::size_t i = 0;
    for (;;)
    {
        if (i >= word.size() || word[i] != '\'')
            return false;
        const std::size_t close = word.find('\'', i + 1);
        if (close == std::string_view::npos)
            return false;
        result.append(word.substr(i + 1, close - i - 1));
        i = close + 1;
        if (i == word.size())
            break;
        // The only thing allowed between two quoted runs is an escaped quote.
        if (word.substr(i, 2) != "\\'")
            return false;
        result.push_back('\'');
        i += 2;
    }
    path = std::move(result);
    return true;
}

} // namespace Kovalen::Helper
