#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Kovalen::UpdateManager
{

/** Parses JSON text into a property tree, as boost::property_tree::read_json does, but first
    refuses documents nested deeper than kMaxDepth: the tree's parser recurses once per level, so
    a hostile document of a few hundred kilobytes of "[" would otherwise exhaust the stack.

    Stateless; any thread. Throws boost::property_tree::json_parser_error (a ptree_error) for
    text that is not JSON or nests too deeply, and for a file that cannot be opened, so callers
    catch one family of errors.
*/
class JsonReader
{
public:
    static constexpr int kMaxDepth = 128;

    /** Parses text; tree is replaced only on success. */
    static void Read(const std::string& text, boost::property_tree::ptree& tree);

    /** Reads and parses the file at path; tree is replaced only on success. */
    static void ReadFile(const boost::filesystem::path& path, boost::property_tree::ptree& tree);

    /** True when no object or array in text (strings skipped) nests deeper than kMaxDepth. */
    static bool IsWithinDepthLimit(const std::string& text);
};

} // namespace Kovalen::UpdateManager
