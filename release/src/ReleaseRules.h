#pragma once

#include <string>

namespace Kovalen::Release
{

/** The rules a release's inputs must follow, so that what the tool writes is a path that stays
    where it belongs, a version the updater can compare and a package the install helper accepts.

    Each Check function throws ReleaseError with a one-line reason; stateless, any thread.
*/
class ReleaseRules
{
public:
    /** One or more of [A-Za-z0-9._-], but not "." or "..": the SKU becomes a folder and a file name. */
    static void CheckSku(const std::string& sku);

    /** Two to four dot-separated decimal numbers of at most 65535, not all zero: anything else the
        updater reads as version 0, which it never installs.
    */
    static void CheckVersion(const std::string& version, const std::string& what);

    /** A relative folder (e.g. "opt/Maker/Product") without empty, "." or ".." components or
        control characters, that is not a standard system folder ("opt", "usr", "usr/lib", "var/lib",
        ...): the install helper replaces this folder whole.
    */
    static void CheckInstallFolder(const std::string& folder);

    /** An absolute http or https URL with a host and without query or fragment, since file paths
        are appended to it. Returns it without trailing slashes.
    */
    static std::string CheckBaseUrl(const std::string& url);

    /** Refuses text that is not UTF-8, which no JSON document may carry. */
    static void CheckText(const std::string& text, const std::string& what);

    /** The name with every character outside [A-Za-z0-9._-] replaced by "_" (one per character). */
    static std::string SafeName(const std::string& name);

    static bool IsValidUtf8(const std::string& text);
};

} // namespace Kovalen::Release
