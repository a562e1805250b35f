/*
 * Checks InstallManifest::Parse on the text that lists a package's install folders: accepted texts
 * give their folders in order, and every refused text fails with an error that begins with "bad
 * package: ".
 */
#include "InstallManifest.h"

#include <gtest/gtest.h>

using Kovalen::Helper::InstallManifest;

TEST(InstallManifestTest, AcceptsProductFolders)
{
    // A final newline is optional, blank lines are skipped and a trailing slash is dropped; UTF-8
    // names and a one-component folder are accepted.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"opt/Kovalen/DemoProduct\n", {"opt/Kovalen/DemoProduct"}},
        {"opt/Kovalen/DemoProduct", {"opt/Kovalen/DemoProduct"}},
        {"opt/Kovalen/A/\n\nusr/local/share/Kovalen\n", {"opt/Kovalen/A", "usr/local/share/Kovalen"}},
        {"opt/Ünïcode Prödükt\n", {"opt/Ünïcode Prödükt"}},
        {"Kovalen\n", {"Kovalen"}},
    };
    for (const auto& [text, folders] : cases)
    {
        InstallManifest manifest;
        std::string error;
        EXPECT_TRUE(InstallManifest::Parse(text, manifest, error)) << text << ": " << error;
        EXPECT_EQ(manifest.Folders(), folders);
    }
}

TEST(InstallManifestTest, RefusesFoldersThatAreNotAProductsOwn)
{
    // Refused: empty texts, absolute paths, dot or dot-dot and empty components, system folders
    // and their common parents, the helper's work-folder prefix, nested or duplicate folders,
    // carriage returns, control bytes, invalid UTF-8 and a 70000-byte text.
    const std::string cases[] = {
        "",
        "\n\n",
        "/opt/Kovalen/Product\n",
        "opt/../etc\n",
        "opt/Kovalen/..\n",
        "./opt/Kovalen\n",
        "opt//Kovalen\n",
        ".\n",
        "/\n",
        "usr\n",
        "etc/\n",
        "opt\n",
        "home\n",
        "var/lib\n",
        "usr/local\n",
        ".updater-helper-abc123\n",
        "opt/Kovalen/A\nopt/Kovalen/A/B\n",
        "opt/Kovalen/A\nopt/Kovalen/A\n",
        "opt/Kovalen/A\r\n",
        "opt/Kov\x01alen\n",
        "opt/\xC3\x28\n",
        "opt/\xC0\xAF\n",
        std::string(70000, 'a'),
    };
    for (const std::string& text : cases)
    {
        InstallManifest manifest;
        std::string error;
        EXPECT_FALSE(InstallManifest::Parse(text, manifest, error)) << text;
        // rfind from position 0 returning 0 means the error starts with the prefix.
        EXPECT_EQ(error.rfind("bad package: ", 0), 0u) << error;
    }
}

TEST(InstallManifestTest, TooManyFoldersAreRefused)
{
    std::string text;
    // i runs from 0 to kMaxFolders inclusive, so the text lists one folder more than allowed.
    for (std::size_t i = 0; i <= InstallManifest::kMaxFolders; ++i)
        text += "opt/Kovalen/P" + std::to_string(i) + "\n";
    InstallManifest manifest;
    std::string error;
    EXPECT_FALSE(InstallManifest::Parse(text, manifest, error));
}
