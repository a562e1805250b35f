/*
 * Places a product's chunked files in a per-SKU cache folder, and after installation moves the
 * ready file into the seed's place or drops it; the file functions do nothing for the empty path
 * Folder gives when it finds no usable place.
 */
#include "ChunkCache.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Log.h"

namespace Kovalen::UpdateManager::ChunkCache
{

namespace fs = boost::filesystem;

boost::filesystem::path Folder(const std::string& sku)
{
    // Example: "abc-1.2" passes, while "../x" and "a/b" fail on the slash and give an empty path.
    const bool safe = !sku.empty() && sku != "." && sku != ".." &&
                      std::all_of(sku.begin(), sku.end(), [](unsigned char c) {
                          return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
                      });
    if (!safe)
        return {};
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is passed over, as is an unset one.
    if (cache != nullptr && cache[0] == '/')
        return fs::path(cache) / "updater" / sku;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return fs::path(home) / ".cache" / "updater" / sku;
    return {};
}

void PromoteReady(const boost::filesystem::path& folder)
{
    if (folder.empty())
        return;
    boost::system::error_code error;
    const fs::path ready = folder / kReadyName;
    if (!fs::exists(ready, error))
        return;
    // rename replaces an existing seed; on failure the ready file stays where it was.
    fs::rename(ready, folder / kSeedName, error);
    if (error)
        buildLog("download", ELogLevel::Warning, "Could not keep ", ready, " for the next update: ",
                 error.message());
}

void DiscardReady(const boost::filesystem::path& folder)
{
    if (folder.empty())
        return;
    boost::system::error_code error;
    // A missing ready file and a failed removal both pass silently.
    fs::remove(folder / kReadyName, error);
}

} // namespace Kovalen::UpdateManager::ChunkCache
