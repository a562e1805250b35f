/*
 * Turns dotted version texts into 64-bit numbers that compare in version order, and uses them to
 * check the running OS against a product's minimum and maximum. ParseVersionComponent checks one
 * piece. StringVersionToInt splits the text, packs each piece into its own 16-bit field, and
 * returns 0 if any piece is bad. IsOsSupported compares the packed OS version with the packed
 * bounds.
 */
#include "ProductDescription.h"

#include <optional>
#include <string_view>

#include "OsVersion.h"

namespace Kovalen::UpdateManager
{

namespace
{
// One component of a version text: an optional single sign, then one or more digits, at most
// 65535; a minus sign negates modulo 2^16 so that -1 reads as 65535.
std::optional<std::uint16_t> ParseVersionComponent(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;

    std::uint32_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit stops the value before it can overflow; "65536" fails at its
        // last digit.
        if (value > 0xFFFFu)
            return std::nullopt;
    }
    const auto component = static_cast<std::uint16_t>(value);
    // This is two's complement in 16 bits: "-1" gives 0x10000 - 1 = 65535, and "-0" gives 0x10000,
    // which the cast wraps back to 0.
    return negative ? static_cast<std::uint16_t>(0x10000u - component) : component;
}
} // namespace

std::uint64_t ProductDescription::StringVersionToInt(const std::string& version)
{
    std::string_view components[4];
    std::size_t count = 0;
    std::size_t start = 0;
    // Only the first four components are ever looked at; further ones are not even split off.
    while (count < 4)
    {
        const std::size_t dot = version.find('.', start);
        if (dot == std::string::npos)
        {
            components[count++] = std::string_view(version).substr(start);
            break;
        }
        components[count++] = std::string_view(version).substr(start, dot - start);
        start = dot + 1;
    }
    if (count < 2)
        return 0;

    std::uint64_t result = 0;
    for (std::size_t index = 0; index < count; ++index)
    {
        const std::optional<std::uint16_t> component = ParseVersionComponent(components[index]);
        if (!component)
            return 0;
        // Index 0 lands in bits 48..63 and index 3 in bits 0..15, so "1.2" gives
        // 0x0001000200000000 and any missing trailing pieces stay 0.
        result |= static_cast<std::uint64_t>(*component) << (48 - 16 * index);
    }
    return result;
}

bool ProductDescription::IsOsSupported() const
{
    const std::uint64_t os = StringVersionToInt(OsVersion::Current().ToString());
    if (os == 0)
        return true;

    bool supported = true;
    if (!platformMinVersion.empty())
        supported = os >= StringVersionToInt(platformMinVersion);
    if (!platformMaxVersion.empty())
    {
        // Appending ".65535" fills the next field, so a maximum of "10.11" becomes 10.11.65535 and
        // OS 10.11.6 passes.
        const std::uint64_t max = StringVersionToInt(platformMaxVersion + ".65535");
        supported = supported && os <= max;
    }
    return supported;
}

} // namespace Kovalen::UpdateManager
