#pragma once

#include <string>

namespace Kovalen
{

/** Queries about installed bundles. Stateless; any thread; may block on the file system. */
class SharedObject
{
public:
    /** Reads the bundle version of the bundle at path and normalises it to three or four decimal
        numbers ("01.02.003" gives "1.2.3"). Returns false when the bundle or its version cannot
        be read or has fewer than three numbers; version is then untouched, except that a bad
        fourth number leaves the three-number text in it.
    */
    static bool GetBundleVersionMac(const std::string& path, std::string& version);

    /** The normalisation of GetBundleVersionMac applied to a version text already read. */
    static bool NormaliseBundleVersion(const std::string& text, std::string& version);

    /** Reads the raw bundle version text (at most 29 bytes) of the bundle at path. Platform
        specific; false when path is no bundle, has no version or the version is no short string.
    */
    static bool ReadBundleVersion(const std::string& path, std::string& text);
};

} // namespace Kovalen
