/*
 * Checks InstallRequest::Parse, which takes the whole installer command and gives back the package
 * path: only the exact prefix followed by one absolute path, bare or in single quotes, is
 * accepted; on refusal the path is left as it was and the error is a non-empty single line.
 */
#include "InstallRequest.h"

#include <gtest/gtest.h>

using Kovalen::Helper::InstallRequest;

namespace
{

// The exact text before the path; any change in spacing, case, flags or target is refused.
const std::string kPrefix = "run /usr/sbin/installer -verboseR -target / -pkg ";

} // namespace

TEST(InstallRequestTest, AcceptsTheUpdatersSpellingOfAPath)
{
    // Inside single quotes every character is literal, shell metacharacters and a newline
    // included; '\'' ends the quote, adds a literal quote and reopens it, so '/a/it'\''s.pkg'
    // gives /a/it's.pkg.
    const std::pair<std::string, std::string> cases[] = {
        {"/run/user/1000/updatemanager/Product.pkg", "/run/user/1000/updatemanager/Product.pkg"},
        {"/a/Product-1.2_x+y@z,w=v:u%.pkg", "/a/Product-1.2_x+y@z,w=v:u%.pkg"},
        {"'/a b/Product.pkg'", "/a b/Product.pkg"},
        {"'/a/it'\\''s.pkg'", "/a/it's.pkg"},
        {"'/a/'\\'''", "/a/'"},
        {"'/a/$(touch x)`id`;|&<>*?\"\\.pkg'", "/a/$(touch x)`id`;|&<>*?\"\\.pkg"},
        {"'/a/new\nline.pkg'", "/a/new\nline.pkg"},
    };
    for (const auto& [word, expected] : cases)
    {
        std::string path;
        std::string error;
        EXPECT_TRUE(InstallRequest::Parse(kPrefix + word, path, error)) << word << ": " << error;
        EXPECT_EQ(path, expected);
    }
}

TEST(InstallRequestTest, RefusesEveryOtherForm)
{
    // Besides wrong prefixes: leading or trailing spaces, extra words, unquoted specials,
    // backslash escapes, double quotes, unbalanced or joined quoted words, empty and relative
    // paths, an embedded NUL and a path of over 5000 characters.
    const std::string cases[] = {
        "",
        "run /bin/sh -c id",
        "run /usr/sbin/installer -verboseR -target / -pkg",
        kPrefix,
        "run /usr/sbin/installer -target / -pkg /a.pkg",
        "run  /usr/sbin/installer -verboseR -target / -pkg /a.pkg",
        "RUN /usr/sbin/installer -verboseR -target / -pkg /a.pkg",
        "run /usr/sbin/installer -verboseR -target /tmp -pkg /a.pkg",
        kPrefix + "/a.pkg extra",
        kPrefix + "/a.pkg ",
        kPrefix + " /a.pkg",
        kPrefix + "/a.pkg;id",
        kPrefix + "/a\\ b.pkg",
        kPrefix + "\"/a b.pkg\"",
        kPrefix + "'/a b.pkg",
        kPrefix + "'/a' '/b'",
        kPrefix + "'/a'b",
        kPrefix + "'/a'\\'",
        kPrefix + "'/a'\\\"'b'",
        kPrefix + "''",
        kPrefix + "relative.pkg",
        kPrefix + "'relative b.pkg'",
        kPrefix + std::string("'/a\0b.pkg'", 10),
        kPrefix + "/" + std::string(5000, 'a'),
    };
    for (const std::string& message : cases)
    {
        // Starting from a sentinel shows a failed parse never writes the output.
        std::string path = "unchanged";
        std::string error;
        EXPECT_FALSE(InstallRequest::Parse(message, path, error)) << message;
        EXPECT_EQ(path, "unchanged");
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}
