#pragma once

#include <string>
#include <vector>

namespace Kovalen::stlutils
{

/** Returns a copy of text with every occurrence of from replaced by to, scanning left to right;
    text produced by a replacement is never searched again. An empty from returns text unchanged.
*/
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

/** Appends to tokens the non-empty runs of text between characters of delimiters. tokens is
    not cleared first.
*/
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters);

/** True when text begins with prefix, ASCII letters compared without regard to case. */
bool starts_with_nocase(const std::string& text, const std::string& prefix);

} // namespace Kovalen::stlutils
