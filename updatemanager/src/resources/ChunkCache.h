#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Kovalen::UpdateManager::ChunkCache
{

/** The chunked file of the installed release: the seed of the next differential download. */
inline const char* const kSeedName = "installed.zck";
/** The chunked file being assembled; kept across interruptions and restarts. */
inline const char* const kDownloadName = "download.zck";
/** The assembled chunked file of the last verified download, waiting for its installation. */
inline const char* const kReadyName = "ready.zck";

/** The product's folder of chunked files: $XDG_CACHE_HOME/updater/SKU (an absolute
    XDG_CACHE_HOME), else $HOME/.cache/updater/SKU. Empty when neither can be used, or when the SKU
    could step out of the folder (only letters, digits, '.', '_' and '-' are taken; not "." or "..").
*/
boost::filesystem::path Folder(const std::string& sku);

/** After a successful installation: the ready file becomes the seed, replacing the old one. Does
    nothing when there is no ready file; failures are logged, never thrown.
*/
void PromoteReady(const boost::filesystem::path& folder);

/** Removes the ready file (a download that did not come through the chunked form makes it stale). */
void DiscardReady(const boost::filesystem::path& folder);

} // namespace Kovalen::UpdateManager::ChunkCache
