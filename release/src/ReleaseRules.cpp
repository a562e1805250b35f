/*
 * Holds the checks that command-line values must pass and the helpers for names. Each Check
 * function throws ReleaseError naming the offending value and giving a hint; CheckBaseUrl also
 * returns the URL without trailing slashes. Two fixed lists guard install folders: SystemFolders
 * forbids owning a standard folder itself, and kNeverOwned forbids anything at or below certain
 * folders. IsValidUtf8 serves both the text checks and the install-folder check.
 */
#include "ReleaseRules.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "ProductDescription.h"
#include "ReleaseError.h"

namespace Kovalen::Release
{

namespace
{

// Only ASCII letters, digits, '.', '_' and '-' pass; the check decides which SKUs are allowed and
// which characters SafeName keeps.
bool IsSafeCharacter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and "" gives one empty part. The version and
// folder checks rely on this to refuse doubled, leading or trailing separators.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true)
    {
        const std::string::size_type end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Folders the install helper installs nothing at or under, whatever its key allows: the system's
// configuration, home folders, boot files, and the libraries and programs root runs.
constexpr const char* kNeverOwned[] = {
    "bin",     "boot",      "dev",       "etc",        "home",        "lib",    "lib32",   "lib64",
    "libx32",  "proc",      "root",      "run",        "sbin",        "sys",    "usr/bin", "usr/sbin",
    "usr/lib", "usr/lib32", "usr/lib64", "usr/libx32", "usr/libexec", "var/lib"};

// Folders a product must never own whole: those of the root and the standard ones below usr,
// usr/local and var. Owning one would make the install helper replace it, system and all.
const std::set<std::string>& SystemFolders()
{
    // Built once, on first use; the initialisation of a function-local static is thread-safe in
    // C++11.
    static const std::set<std::string> kFolders = []
    {
        std::set<std::string> result{"bin",    "boot",       "dev",   "etc", "home", "lib",  "lib32", "lib64",
                                     "libx32", "lost+found", "media", "mnt", "opt",  "proc", "root",  "run",
                                     "sbin",   "srv",        "sys",   "tmp", "usr",  "var"};
        // Adds usr/X and usr/local/X for each name, e.g. usr/share and usr/local/share.
        for (const char* usrFolder : {"bin", "etc", "games", "include", "lib", "lib32", "lib64", "libexec",
                                      "libx32", "local", "sbin", "share", "src"})
        {
            result.insert(std::string("usr/") + usrFolder);
            result.insert(std::string("usr/local/") + usrFolder);
        }
        for (const char* varFolder : {"backups", "cache", "crash", "lib", "local", "lock", "log", "mail",
                                      "opt", "run", "spool", "tmp"})
            result.insert(std::string("var/") + varFolder);
        return result;
    }();
    return kFolders;
}

} // namespace

void ReleaseRules::CheckSku(const std::string& sku)
{
    // "." and ".." consist of safe characters but would name the current or the parent folder in
    // the output paths.
    if (sku.empty() || sku == "." || sku == ".." ||
        !std::all_of(sku.begin(), sku.end(),
                     [](char c) { return IsSafeCharacter(static_cast<unsigned char>(c)); }))
    {
        throw ReleaseError("bad SKU \"" + sku +
                           "\": use letters, digits, '.', '_' and '-' (not \".\" or \"..\")");
    }
}

void ReleaseRules::CheckVersion(const std::string& version, const std::string& what)
{
    // e.g. "1.2.0" gives three parts, each of one to five digits and at most 65535; "1",
    // "1.2.3.4.5", "1.-2" and "1.70000" all fail.
    const std::vector<std::string> parts = Split(version, '.');
    const bool wellFormed = parts.size() >= 2 && parts.size() <= 4 &&
                            std::all_of(parts.begin(), parts.end(),
                                        [](const std::string& part)
                                        {
                                            // The length limit is tested before stoul, so stoul
                                            // only ever sees numbers of at most five digits.
                                            return !part.empty() && part.size() <= 5 &&
                                                   std::all_of(part.begin(), part.end(),
                                                               [](char c) { return c >= '0' && c <= '9'; }) &&
                                                   std::stoul(part) <= 65535;
                                        });
    // A well-formed version for which StringVersionToInt gives zero is refused as well, which the
    // message describes as an all-zero version.
    if (!wellFormed || UpdateManager::ProductDescription::StringVersionToInt(version) == 0)
    {
        throw ReleaseError(
            "bad " + what + " \"" + version +
            "\": use two to four dot-separated numbers from 0 to 65535, not all zero (e.g. 1.2.0)");
    }
}

void ReleaseRules::CheckInstallFolder(const std::string& folder)
{
    const auto refuse = [&folder](const std::string& why)
    { throw ReleaseError("bad install folder \"" + folder + "\": " + why); };
    if (folder.empty())
        refuse("it is empty");
    // Everything after this is taken relative to the root, so a leading slash is refused.
    if (folder.front() == '/')
        refuse("it must be relative to the root, e.g. opt/Maker/Product");
    // Catches bytes below 0x20 and DEL; bytes 0x80 and above are left to the UTF-8 check.
    if (std::any_of(folder.begin(), folder.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        refuse("it holds a control character");
    if (!IsValidUtf8(folder))
        refuse("it is not UTF-8");
    // Because Split keeps empty parts, "opt//x" and a trailing '/' are refused here.
    for (const std::string& part : Split(folder, '/'))
    {
        if (part.empty() || part == "." || part == "..")
            refuse("empty, \".\" and \"..\" parts are not allowed");
    }
    // Exact match only: "usr/share" is refused, but "usr/share/Maker" is not unless kNeverOwned
    // covers it.
    if (SystemFolders().count(folder) != 0)
        refuse(
            "a system folder cannot be owned by a product; use a folder of its own, e.g. opt/Maker/Product");
    for (const char* never : kNeverOwned)
    {
        const std::size_t length = std::strlen(never);
        // The character after the prefix must be '/' or the end of the text, so "etc" and "etc/x"
        // are refused but "etcetera" is not.
        if (folder.compare(0, length, never) == 0 && (folder.size() == length || folder[length] == '/'))
            refuse(
                std::string("it lies in ") + never +
                ", where the install helper never installs; use a folder of its own, e.g. opt/Maker/Product");
    }
}

std::string ReleaseRules::CheckBaseUrl(const std::string& url)
{
    const auto refuse = [&url](const std::string& why)
    { throw ReleaseError("bad base URL \"" + url + "\": " + why); };
    // Unlike the install-folder check, <= 0x20 also refuses the space.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        refuse("it holds a space or a control character");
    Poco::URI uri;
    try
    {
        uri = Poco::URI(url);
    }
    catch (const Poco::Exception&)
    {
        refuse("it is not a URL");
    }
    if (uri.getScheme() != "http" && uri.getScheme() != "https")
        refuse("it must begin with http:// or https://");
    if (uri.getHost().empty())
        refuse("it has no host");
    // The raw text is searched for '?' and '#' as well, which catches a bare "?" or "#" that the
    // parsed URI reports as empty.
    if (!uri.getRawQuery().empty() || !uri.getFragment().empty() ||
        url.find_first_of("?#") != std::string::npos)
        refuse("it must not have a query or a fragment");
    std::string trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed;
}

void ReleaseRules::CheckText(const std::string& text, const std::string& what)
{
    if (!IsValidUtf8(text))
        throw ReleaseError(what + " is not UTF-8 text");
}

// Each character that is not safe becomes one '_': an ASCII byte or a UTF-8 lead byte adds '_',
// and the continuation bytes after it add nothing. E.g. "Ünit 2", where Ü takes two bytes, gives
// "_nit_2".
std::string ReleaseRules::SafeName(const std::string& name)
{
    std::string result;
    for (unsigned char c : name)
    {
        if (IsSafeCharacter(c))
            result += static_cast<char>(c);
        else if ((c & 0xC0) != 0x80) // a continuation byte belongs to the character already replaced
            result += '_';
    }
    return result;
}

// Decodes each sequence from its lead byte and refuses truncated sequences, bad continuation
// bytes, overlong forms, values above 0x10FFFF and surrogates. Plain ASCII bytes are skipped one
// at a time.
bool ReleaseRules::IsValidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size)
    {
        const unsigned char lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0)
        {
            length = 2;
            codePoint = lead & 0x1Fu;
        }
        else if ((lead & 0xF0) == 0xE0)
        {
            length = 3;
            codePoint = lead & 0x0Fu;
        }
        else if ((lead & 0xF8) == 0xF0)
        {
            length = 4;
            codePoint = lead & 0x07u;
        }
        else
        {
            return false;
        }
        // A lead byte too close to the end means the sequence is cut off.
        if (i + length > size)
            return false;
        for (std::size_t k = 1; k < length; ++k)
        {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3Fu);
        }
        // Indexed by length, this gives the smallest value each length may encode; e.g. C0 80
        // decodes to 0, below 0x80, and is refused as overlong.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace Kovalen::Release
