/*
 * Checks the helper's minisign signature parsing and verification, and its trusted-key loading,
 * against signatures made by the real minisign tool. Each test gets a fresh temporary directory
 * with a key folder that trusts only the "maker" key. Check parses a file's ".minisig", verifies
 * the file against the keys loaded from that folder, and returns the refusal text, or an empty
 * string when the file is accepted. The tests then change files, signatures, permissions and
 * folder lists, and assert which keys TrustedKeys::Load keeps and which folders each key is bound
 * to.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "MinisignSignature.h"
#include "Privileges.h"
#include "TempDir.h"
#include "TestPackage.h"
#include "TrustedKeys.h"

namespace fs = boost::filesystem;
using Kovalen::Helper::MinisignSignature;
using Kovalen::Helper::TrustedKeys;
using Kovalen::Test::MinisignKey;
using Kovalen::Test::ReadFile;
using Kovalen::Test::TempDir;
using Kovalen::Test::WriteFile;

namespace
{

// Signatures made by the real minisign tool, checked by the helper's code and by minisign -V.
class SignatureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The key folder is set to 0755 because a folder writable by group or others yields no
        // trusted keys at all, as KeysOthersCanWriteAreNotTrusted shows.
        fs::create_directory(mKeys);
        fs::permissions(mKeys, fs::perms(0755));
        mMaker = MinisignKey::Make(mDir.Path(), "maker");
        fs::copy_file(mMaker.publicKey, mKeys / "maker.pub");
    }

    // The helper's verdict on file with file.minisig: empty when accepted.
    std::string Check(const fs::path& file) const
    {
        // A parse failure is returned before the file is opened. Keys are reloaded on every call,
        // so permission or file changes made earlier in a test take effect.
        MinisignSignature signature;
        std::string error;
        if (!MinisignSignature::Parse(ReadFile(file.string() + ".minisig"), signature, error))
            return error;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        error = signature.Verify(fd, TrustedKeys::Load(mKeys.string()));
        ::close(fd);
        return error;
    }

    // mDir must stay declared before mKeys, because mKeys is built from mDir's path during member
    // initialisation.
    TempDir mDir;
    fs::path mKeys = mDir / "keys";
    MinisignKey mMaker;
};

// Splits text on '\n' and swaps the 0-based line at index, ending every line with '\n'. For
// example, "a\nb\nc\n" with index 1 and "X" gives "a\nX\nc\n". In a .minisig, index 1 is the
// signature line and index 2 is the trusted comment.
std::string ReplaceLine(const std::string& text, std::size_t index, const std::string& line)
{
    std::string result;
    std::size_t start = 0;
    for (std::size_t i = 0; start < text.size(); ++i)
    {
        const std::size_t end = text.find('\n', start);
        result += (i == index ? line : text.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    return result;
}

} // namespace

// Each case must match its expected refusal and must also get the same accept or refuse answer
// that minisign -V gives.
TEST_F(SignatureTest, AgreesWithMinisignOnGoodAndBadSignatures)
{
    const MinisignKey stranger = MinisignKey::Make(mDir.Path(), "stranger");
    const std::string content(300000, 'x');
    struct Case
    {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        std::string refusal; // empty: accepted
    };
    const Case cases[] = {
        {"signed", [&](const fs::path& file) { mMaker.Sign(file); }, ""},
        {"signed with a trusted comment",
         [&](const fs::path& file) {
             // A tab and spaces in the trusted comment must pass through unchanged for the global
             // signature to still verify.
             mMaker.Sign(file, {"-t", "release 2.0\tfor everyone"});
         },
         ""},
        {"changed after signing",
         [&](const fs::path& file)
         {
             mMaker.Sign(file);
             WriteFile(file, content + "!");
         },
         "bad signature"},
        {"truncated after signing",
         [&](const fs::path& file)
         {
             mMaker.Sign(file);
             fs::resize_file(file, content.size() / 2);
         },
         "bad signature"},
        {"signed by an unknown key", [&](const fs::path& file) { stranger.Sign(file); }, "unknown key"},
        {"trusted comment changed",
         [&](const fs::path& file)
         {
             mMaker.Sign(file);
             const std::string signature = ReadFile(file.string() + ".minisig");
             // Forging the trusted comment leaves the file signature intact, so only the global
             // signature over the comment can catch it.
             WriteFile(file.string() + ".minisig", ReplaceLine(signature, 2, "trusted comment: forged"));
         },
         "trusted comment"},
        {"signature of another file",
         [&](const fs::path& file)
         {
             WriteFile(file.string() + ".other", "other");
             mMaker.Sign(file.string() + ".other");
             // A valid signature by the trusted key, but over different content, so the key lookup
             // succeeds and verification fails.
             fs::copy_file(file.string() + ".other.minisig", file.string() + ".minisig");
         },
         "bad signature"},
        {"signature line damaged",
         [&](const fs::path& file)
         {
             mMaker.Sign(file);
             const std::string signature = ReadFile(file.string() + ".minisig");
             // Text that is not base64 on the signature line fails in Parse, before any key is
             // consulted.
             WriteFile(file.string() + ".minisig", ReplaceLine(signature, 1, "RUQ!!!!"));
         },
         "format"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path file = mDir / (c.name + ".pkg");
        WriteFile(file, content);
        c.prepare(file);
        const std::string verdict = Check(file);
        if (c.refusal.empty())
            EXPECT_EQ(verdict, "");
        else
            EXPECT_NE(verdict.find(c.refusal), std::string::npos) << verdict;
        // Whatever the expected reason, the helper and minisign must agree on acceptance.
        EXPECT_EQ(verdict.empty(), mMaker.MinisignAccepts(file));
    }
}

// Signing with -l makes a legacy signature, which minisign still verifies but the helper refuses
// by name.
TEST_F(SignatureTest, LegacySignaturesAreRefusedThoughMinisignTakesThem)
{
    const fs::path file = mDir / "legacy.pkg";
    WriteFile(file, "content");
    mMaker.Sign(file, {"-l"});
    EXPECT_TRUE(mMaker.MinisignAccepts(file));
    EXPECT_NE(Check(file).find("legacy"), std::string::npos) << Check(file);
}

TEST_F(SignatureTest, KeyIdIsTheOneMinisignPrints)
{
    const fs::path file = mDir / "id.pkg";
    WriteFile(file, "content");
    mMaker.Sign(file);
    MinisignSignature signature;
    std::string error;
    ASSERT_TRUE(MinisignSignature::Parse(ReadFile(file.string() + ".minisig"), signature, error)) << error;
    // minisign names the key in the public key's comment line.
    EXPECT_NE(ReadFile(mMaker.publicKey).find(signature.KeyIdText()), std::string::npos);

    // One key in sixteen has an id whose first hex digit is 0, which minisign leaves out.
    std::string raw = "ED";
    // Raw signature line: a two-byte algorithm tag, eight key-id bytes, then 64 signature bytes.
    for (const unsigned char byte : {0xB1, 0xCF, 0x8E, 0x15, 0x83, 0x75, 0x39, 0x03})
        raw += static_cast<char>(byte);
    raw += std::string(64, '\0');
    // sodium_base64_encoded_len counts the terminating NUL, so the string is cut at the first '\0'
    // after encoding.
    std::string line(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(line.data(), line.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    line.resize(line.find('\0'));
    std::string global(sodium_base64_encoded_len(64, sodium_base64_VARIANT_ORIGINAL), '\0');
    const std::string zeros(64, '\0');
    sodium_bin2base64(global.data(), global.size(), reinterpret_cast<const unsigned char*>(zeros.data()), 64,
                      sodium_base64_VARIANT_ORIGINAL);
    global.resize(global.find('\0'));
    // A minimal four-line signature built only to exercise parsing; nothing here is verified, so
    // the zero global signature just has to decode.
    ASSERT_TRUE(MinisignSignature::Parse("untrusted comment: x\n" + line +
                                             "\ntrusted comment: sku=a version=1.0 size=1\n" + global + "\n",
                                         signature, error))
        << error;
    EXPECT_EQ(signature.KeyIdText(), "3397583158ECFB1");
}

// notes.pub is not a key and README lacks the .pub suffix, so only maker and second load.
TEST_F(SignatureTest, KeysOthersCanWriteAreNotTrusted)
{
    const MinisignKey second = MinisignKey::Make(mDir.Path(), "second");
    fs::copy_file(second.publicKey, mKeys / "second.pub");
    WriteFile(mKeys / "notes.pub", "untrusted comment: not a key\nhello\n");
    WriteFile(mKeys / "README", "keys live here");
    ASSERT_EQ(TrustedKeys::Load(mKeys.string()).Keys().size(), 2u);

    // Mode 0646 makes the key writable by others, which drops just that key.
    fs::permissions(mKeys / "second.pub", fs::perms(0646));
    ASSERT_EQ(TrustedKeys::Load(mKeys.string()).Keys().size(), 1u);
    fs::permissions(mKeys / "second.pub", fs::perms(0644));

    // The link to the maker's own key is not counted, so the total stays at the two regular files.
    fs::create_symlink(mMaker.publicKey, mKeys / "linked.pub");
    EXPECT_EQ(TrustedKeys::Load(mKeys.string()).Keys().size(), 2u);

    fs::permissions(mKeys, fs::perms(0775));
    EXPECT_TRUE(TrustedKeys::Load(mKeys.string()).Keys().empty());
    fs::permissions(mKeys, fs::perms(0755));

    const fs::path file = mDir / "nokeys.pkg";
    WriteFile(file, "content");
    mMaker.Sign(file);
    // linked.pub still remains, but it is ignored, so no key is left to check against.
    fs::remove(mKeys / "maker.pub");
    fs::remove(mKeys / "second.pub");
    EXPECT_NE(Check(file).find("no trusted key"), std::string::npos) << Check(file);
}

TEST_F(SignatureTest, KeysOfAnotherOwnerAreNotTrusted)
{
    // Changing a file's owner needs root, so this test is skipped for other users.
    UPDATER_SKIP_UNLESS_ROOT("giving a key file to another user");
    ASSERT_EQ(::chown((mKeys / "maker.pub").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(TrustedKeys::Load(mKeys.string()).Keys().empty());
}

TEST_F(SignatureTest, KeysAreBoundToTheFoldersTheirListNames)
{
    using Folders = std::vector<std::string>;
    // Returns nullopt when no key survived loading; otherwise it returns the folders of the first
    // key, which is the maker's, the only key in the folder.
    auto folders = [&]() -> std::optional<Folders>
    {
        const TrustedKeys keys = TrustedKeys::Load(mKeys.string());
        if (keys.Keys().empty())
            return std::nullopt;
        return keys.Keys()[0].folders;
    };
    EXPECT_EQ(folders(), Folders{"opt"}); // no list: opt/ only

    const fs::path list = mKeys / "maker.folders";
    // Lines starting with '#' and blank lines are skipped, and a trailing slash and "\r\n" are
    // removed, giving the two folders expected below.
    WriteFile(list, "# where our products live\nopt/Kovalen\n\nusr/share/kovalen/\r\n");
    EXPECT_EQ(folders(), (Folders{"opt/Kovalen", "usr/share/kovalen"}));
    WriteFile(list, "");
    EXPECT_EQ(folders(), Folders{}); // an empty list allows nothing

    // A list that cannot be trusted or read leaves its key out, rather than let it loose.
    const std::pair<std::string, std::string> malformed[] = {{"climbing", "opt/../etc\n"},
                                                             {"absolute", "/opt\n"},
                                                             {"empty part", "opt//x\n"},
                                                             {"control", "opt/\x01x\n"},
                                                             {"too long", std::string(5000, 'a') + "\n"}};
    // Each of these lists must make the loader drop the key entirely rather than keep it with some
    // folders.
    for (const auto& [name, text] : malformed)
    {
        WriteFile(list, text);
        EXPECT_EQ(folders(), std::nullopt) << name;
    }
    WriteFile(list, "opt/Kovalen\n");
    // The folder list itself must not be writable by others, just like the key file.
    fs::permissions(list, fs::perms(0646));
    EXPECT_EQ(folders(), std::nullopt) << "writable by others";
    fs::remove(list);
    WriteFile(mDir / "elsewhere.folders", "opt/Kovalen\n");
    // A list that is a symbolic link is refused even when its target's content is valid.
    fs::create_symlink(mDir / "elsewhere.folders", list);
    EXPECT_EQ(folders(), std::nullopt) << "a link";
}
