/*
 * Builds a map from SKU to a set of version finders out of a JSON scanner definition and answers
 * scans from it. Load parses the file and hands each product's rules node to AddProduct.
 * AddProduct turns each rule into a file or registry finder and appends it to that SKU's set. Both
 * Scan overloads ask a set for its version and report only the products whose item exists.
 */
#include "Scanner.h"

#include <boost/filesystem/operations.hpp>

#include <exception>
#include <memory>

#include "FileVersionFinder.h"
#include "JsonReader.h"
#include "Log.h"
#include "RegKeyVersionFinder.h"
#include "Timing.h"

namespace Kovalen::UpdateManager
{

namespace
{
constexpr const char* kCategory = "update_manager";

// Registry strings are kept as wide text; each byte becomes one character.
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    for (const char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}
} // namespace

Scanner::Scanner(const std::string& path)
{
    mInitialized = Load(path);
}

bool Scanner::Load(const std::string& path)
{
    // An empty path skips the existence check and goes straight to the reader.
    if (!path.empty())
    {
        boost::system::error_code error;
        const bool exists = boost::filesystem::exists(path, error);
        // An error other than "no such file" fails without a log line; a missing file is reported
        // as a warning below.
        if (error && error != boost::system::errc::no_such_file_or_directory)
            return false;
        if (!exists)
        {
            buildLog(kCategory, ELogLevel::Warning, "Could not find scanner definition file: ", path);
            return false;
        }
    }

    boost::property_tree::ptree document;
    try
    {
        JsonReader::ReadFile(path, document);
    }
    catch (const std::exception& e)
    {
        buildLog(kCategory, ELogLevel::Error, " Caught exception while parsing json file ", path, ": ",
                 e.what());
        return false;
    }

    try
    {
        const boost::property_tree::ptree& products = document.get_child("scanner");
        // Each product is parsed on its own, so a missing "name", "sku" or "rules" member drops
        // only that product. name is declared outside the try so that the warning can name the
        // product when only a later member is missing.
        for (const auto& element : products)
        {
            std::string name;
            try
            {
                name = element.second.get<std::string>("name");
                const std::string sku = element.second.get<std::string>("sku");
                const boost::property_tree::ptree& rules = element.second.get_child("rules");
                AddProduct(sku, rules);
            }
            catch (const std::exception& e)
            {
                buildLog(kCategory, ELogLevel::Warning, "Bad scanner definition for product '", name,
                         "': ", e.what());
            }
        }
    }
    catch (const std::exception& e)
    {
        // This still returns true: the file parsed but defined no products.
        buildLog(kCategory, ELogLevel::Error,
                 "'scanner' node not found in scanner definition file: ", e.what());
    }
    return true;
}

void Scanner::AddProduct(const std::string& sku, const boost::property_tree::ptree& rules)
{
    // operator[] creates the entry before any rule is checked, so HasDefinition knows the SKU even
    // when every rule is rejected.
    VersionFinderSet& finders = mProducts[sku];
    for (const auto& rule : rules)
    {
        // Only the first member of each rule object is read, and its key chooses the finder; an
        // empty rule is skipped.
        if (rule.second.empty())
            continue;
        const auto& member = rule.second.front();
        const std::string& key = member.first;
        if (key == "file")
        {
            finders.Add(std::make_unique<FileVersionFinder>(member.second.data()));
        }
        else if (key == "regkey")
        {
            const boost::property_tree::ptree& strings = member.second;
            // A regkey rule lists the key, the value name and an optional alternative value name.
            // With two strings, the third passed on is empty.
            if (strings.size() == 2 || strings.size() == 3)
            {
                auto item = strings.begin();
                const std::wstring first = Widen((item++)->second.data());
                const std::wstring second = Widen((item++)->second.data());
                const std::wstring third =
                    item != strings.end() ? Widen(item->second.data()) : std::wstring();
                finders.Add(std::make_unique<RegKeyVersionFinder>(first, second, third));
            }
            else
            {
                buildLog(kCategory, ELogLevel::Warning,
                         "Missing a string in RegkeyVersionFinder definition in json '", key, "'");
                buildLog(kCategory, ELogLevel::Warning, "Could not add Unknown Rule '", key, "'");
            }
        }
        else
        {
            buildLog(kCategory, ELogLevel::Warning, "Could not add Unknown Rule '", key, "'");
        }
    }
    buildLog(kCategory, ELogLevel::Info, finders.Size(), " scan rules to find ", sku);
}

std::pair<std::string, std::string> Scanner::Scan(const std::string& sku) const
{
    buildLog(kCategory, ELogLevel::Info, "Searching for ", sku);
    std::pair<std::string, std::string> result;
    const auto product = mProducts.find(sku);
    if (product != mProducts.end())
    {
        std::string version;
        bool exists = false;
        // exists decides the result, not the return value, so a found item without a readable
        // version is reported with "unknown" from the set.
        product->second.Get(version, exists);
        if (exists)
            result = {sku, version};
    }
    // An unknown SKU or an item that is not found gives two empty strings, which are logged as
    // "/".
    buildLog(kCategory, ELogLevel::Info, "Searching for ", "Found ", result.first, "/", result.second);
    return result;
}

std::map<std::string, std::string> Scanner::Scan() const
{
    CTiming timing("Complete Scan", true);
    buildLog(kCategory, ELogLevel::Info, "Complete Scan");
    std::map<std::string, std::string> result;
    for (const auto& [sku, finders] : mProducts)
    {
        std::string version;
        bool exists = false;
        // Products are visited in SKU order, and only the ones whose item exists get an entry.
        finders.Get(version, exists);
        if (exists)
            result[sku] = version;
    }
    return result;
}

} // namespace Kovalen::UpdateManager
