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
    // Where packages it signs may install: relative folders, each allowing itself and everything
    // below it. From NAME.folders beside NAME.pub; only "opt" when there is no such file.
    std::vector<std::string> folders;
};

/** The maker's trusted minisign public keys: every "*.pub" file of the key folder.

    The folder and each key file must belong to the helper's effective user and be writable by no
    one else; otherwise whoever could write them could choose what the helper installs as root,
    so such a folder yields no key at all and such a file is skipped, each with a log line.
    A key NAME.pub may install only at or under the folders its NAME.folders lists (one relative
    folder a line, empty lines and lines starting with '#' ignored), read under the same ownership
    rules as the key; a list that is unsafe or malformed leaves its key out. Without such a file
    the key may install only under opt.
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

    /** Parses the text of a NAME.folders file; false, with error set, when a line is not a
        relative folder without empty, "." or ".." parts and control characters.
    */
    static bool ParseFoldersFile(const std::string& text, std::vector<std::string>& folders,
                                 std::string& error);

    /** The key with this id, or null. */
    const MinisignPublicKey* Find(const std::array<unsigned char, 8>& id) const;

private:
    std::vector<MinisignPublicKey> mKeys;
};

} // namespace Kovalen::Helper
