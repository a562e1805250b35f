#include "SharedObject.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "stlutils.h"

namespace Kovalen
{

namespace
{
// Reads a piece as the C library's unsigned conversion would: leading white space skipped, an
// optional "+", then digits up to the first other character. A piece without digits there, a
// minus sign (which the C conversion would wrap around to a huge number) or a value beyond 64 bits
// gives nothing.
std::optional<std::uint64_t> ReadLeadingNumber(const std::string& piece)
{
    std::size_t index = 0;
    while (index < piece.size() && (piece[index] == ' ' || (piece[index] >= '\t' && piece[index] <= '\r')))
        ++index;
    if (index < piece.size() && piece[index] == '+')
        ++index;
    const std::size_t firstDigit = index;
    std::uint64_t value = 0;
    for (; index < piece.size() && piece[index] >= '0' && piece[index] <= '9'; ++index)
    {
        const auto digit = static_cast<std::uint64_t>(piece[index] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (index == firstDigit)
        return std::nullopt;
    return value;
}
} // namespace

bool SharedObject::GetBundleVersionMac(const std::string& path, std::string& version)
{
    std::string text;
    if (!ReadBundleVersion(path, text))
        return false;
    return NormaliseBundleVersion(text, version);
}

bool SharedObject::NormaliseBundleVersion(const std::string& text, std::string& version)
{
    std::vector<std::string> pieces;
    stlutils::tokenize(text, pieces, ".");
    if (pieces.size() < 3)
        return false;

    std::string normalised;
    for (std::size_t index = 0; index < 3; ++index)
    {
        const std::optional<std::uint64_t> number = ReadLeadingNumber(pieces[index]);
        if (!number)
            return false;
        normalised += (index ? "." : "") + std::to_string(*number);
    }
    version = normalised;

    if (pieces.size() > 3)
    {
        const std::optional<std::uint64_t> fourth = ReadLeadingNumber(pieces[3]);
        if (!fourth)
            return false;
        version += "." + std::to_string(*fourth);
    }
    return true;
}

} // namespace Kovalen
