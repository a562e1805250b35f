/*
 * Turns the signed trusted comment into a SKU, a version and a size, and turns versions into one
 * comparable 64-bit number. Parse walks space-separated pairs, checks the three keys it knows
 * against their rules, and copies the result out only when each was present exactly once.
 * VersionNumber is both the check Parse uses for the version and the ordering the installer
 * compares.
 */
#include "PackageFacts.h"

#include <algorithm>
#include <charconv>

namespace Kovalen::Helper
{

namespace
{

bool IsSkuCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Digits only, at most 20 of them, the length of 2^64-1; from_chars still refuses a 20-digit value
// above the 64-bit range, such as 99999999999999999999.
bool ParseDecimal(std::string_view text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    return status == std::errc() && end == text.data() + text.size();
}

} // namespace

std::uint64_t PackageFacts::VersionNumber(std::string_view version)
{
    std::uint64_t result = 0;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t dot = version.find('.', start);
        const std::string_view part =
            version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::uint64_t component = 0;
        // A fifth part, a part longer than five characters, an empty or non-digit part ("1..2") or
        // one above 65535 makes the whole version 0; the length check also refuses padded parts
        // such as "000001".
        if (count == 4 || part.size() > 5 || !ParseDecimal(part, component) || component > 65535)
            return 0;
        result |= component << (48 - 16 * count);
        ++count;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // A single number such as "5" is refused, and "0.0" yields 0, which is why an all-zero version
    // counts as malformed.
    return count < 2 ? 0 : result;
}

bool PackageFacts::Parse(std::string_view comment, std::uint64_t maxSize, PackageFacts& facts,
                         std::string& error)
{
    // Facts are gathered in a local and moved out only at the end, so facts is left unchanged on
    // any failure.
    PackageFacts parsed;
    bool haveSku = false, haveVersion = false, haveSize = false;
    std::size_t start = 0;
    while (start < comment.size())
    {
        if (comment[start] == ' ')
        {
            ++start;
            continue;
        }
        std::size_t end = comment.find(' ', start);
        if (end == std::string_view::npos)
            end = comment.size();
        const std::string_view pair = comment.substr(start, end - start);
        start = end;
        const std::size_t equals = pair.find('=');
        // A pair without '=' or with an empty key is refused even when its key would be ignored;
        // an empty value passes here and is judged by its key's rule.
        if (equals == 0 || equals == std::string_view::npos)
        {
            error = "the signature's trusted comment is not a list of key=value pairs; sign with "
                    "updater-release";
            return false;
        }
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        bool* seen = key == "sku"       ? &haveSku
                     : key == "version" ? &haveVersion
                     : key == "size"    ? &haveSize
                                        : nullptr;
        if (seen == nullptr)
            continue; // pairs for other readers
        if (*seen)
        {
            error = "the signature's trusted comment gives " + std::string(key) + " twice";
            return false;
        }
        *seen = true;
        if (key == "sku")
        {
            if (value.empty() || value == "." || value == ".." ||
                !std::all_of(value.begin(), value.end(), IsSkuCharacter))
            {
                error = "the signature's trusted comment holds a malformed sku";
                return false;
            }
            parsed.sku = value;
        }
        else if (key == "version")
        {
            if (VersionNumber(value) == 0)
            {
                error = "the signature's trusted comment holds a malformed version (two to four numbers "
                        "up to 65535, not all zero)";
                return false;
            }
            parsed.version = value;
        }
        else if (!ParseDecimal(value, parsed.size) || parsed.size == 0 || parsed.size > maxSize)
        {
            error = "the signature's trusted comment holds a malformed size (1 to " +
                    std::to_string(maxSize) + " bytes)";
            return false;
        }
    }
    if (!haveSku || !haveVersion || !haveSize)
    {
        error = std::string("the signature's trusted comment lacks ") +
                (!haveSku       ? "sku"
                 : !haveVersion ? "version"
                                : "size") +
                ": the package was not signed by updater-release (sku=... version=... size=...)";
        return false;
    }
    facts = std::move(parsed);
    return true;
}

} // namespace Kovalen::Helper
