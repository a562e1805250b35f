#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Kovalen::Helper
{

/** A minisign public key: its 8-byte id and its Ed25519 key. */
struct MinisignPublicKey
{
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
    std::string file; // where it was read, for log lines
};

/** The maker's trusted minisign public keys: every "*.pub" file of the key folder.

    The folder and each key file must belong to the helper's effective user and be writable by no
    one else; otherwise whoever could write them could choose what the helper installs as root,
    so such a folder yields no key at all and such a file is skipped, each with a log line.
    Read afresh for every request, so a maker can add or withdraw a key without a restart.
    A plain value; any thread.
*/
class TrustedKeys
{
public:
    /** Reads the folder. Never throws; problems are logged and leave keys out. */
    static TrustedKeys Load(const std::string& folder);

    /** Parses the text of a public key file; false when it is not one. */
    static bool ParseKeyFile(const std::string& text, MinisignPublicKey& key);

    const std::vector<MinisignPublicKey>& Keys() const { return mKeys; }

    /** The key with this id, or null. */
    const MinisignPublicKey* Find(const std::array<unsigned char, 8>& id) const;

private:
    std::vector<MinisignPublicKey> mKeys;
};

} // namespace Kovalen::Helper
