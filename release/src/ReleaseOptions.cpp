/*
 * Reads the "make" command line into the option fields and validates them. Parse checks the
 * command word, collects name and value pairs into a map that catches unknown names, duplicates
 * and missing values, and then requires the eight mandatory options. It then copies the values to
 * the fields through two lookup tables, and finally checks each value with ReleaseRules, trimming
 * the base URL and filling in the product page from it.
 */
#include "ReleaseOptions.h"

#include <map>

#include "ProductDescription.h"
#include "ReleaseError.h"
#include "ReleaseRules.h"

namespace Kovalen::Release
{

std::string ReleaseOptions::Usage()
{
    return "usage: updater-release make --files DIR --install-to REL_FOLDER --sku SKU --name NAME\n"
           "                            --version VERSION --base-url URL --secret-key FILE --out DIR\n"
           "                            [--os-min V] [--os-max V] [--os-display TEXT] [--product-page URL]\n"
           "                            [--image chunked|compressed]\n"
           "\n"
           "Packs the files of DIR to be installed as /REL_FOLDER (e.g. opt/Maker/Product), signs the\n"
           "package with the minisign secret key FILE, and writes into the output folder:\n"
           "  downloads/SKU-VERSION.dmg            the disk image holding the package and its signature\n"
           "  downloads/SKU-VERSION.dmg.zck        its chunked form, for updates that fetch only what\n"
           "                                       changed (not with --image compressed)\n"
           "  api/resources/soft/SKU/mac/latest    the document the updater asks for\n"
           "Serve the output folder as plain files (nginx: root DIR;) at URL; the server must answer\n"
           "range requests.\n";
}

bool ReleaseOptions::Parse(const std::vector<std::string>& arguments)
{
    // Help counts only as the first argument here or as an option name in the loop below; "--help"
    // given as an option's value is taken as that value.
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help"))
        return false;
    if (arguments.empty() || arguments[0] != "make")
    {
        throw ReleaseError(arguments.empty()
                               ? "no command given; try updater-release --help"
                               : "unknown command \"" + arguments[0] + "\"; try updater-release --help");
    }

    // Defaults to "chunked" when --image is absent. It sits in the same table as the other texts,
    // so its value is judged after the loop.
    std::string image = "chunked";
    // Each option maps to the field it fills; text and path options are kept apart because only
    // paths refuse an empty value.
    const std::map<std::string, std::string*> texts{{"--install-to", &installTo},
                                                    {"--sku", &sku},
                                                    {"--name", &name},
                                                    {"--version", &version},
                                                    {"--base-url", &baseUrl},
                                                    {"--os-min", &osMin},
                                                    {"--os-max", &osMax},
                                                    {"--os-display", &osDisplay},
                                                    {"--product-page", &productPage},
                                                    {"--image", &image}};
    const std::map<std::string, boost::filesystem::path*> paths{
        {"--files", &files}, {"--secret-key", &secretKey}, {"--out", &out}};

    std::map<std::string, std::string> given;
    // Options come in pairs: the name, then its value.
    for (std::size_t i = 1; i < arguments.size(); i += 2)
    {
        const std::string& option = arguments[i];
        if (option == "--help" || option == "-h")
            return false;
        if (texts.count(option) == 0 && paths.count(option) == 0)
            throw ReleaseError("unknown option \"" + option + "\"; try updater-release --help");
        if (i + 1 >= arguments.size())
            throw ReleaseError(option + " needs a value");
        // Raw values are gathered first, so duplicates are caught and no field is written until
        // every name has been checked.
        if (!given.emplace(option, arguments[i + 1]).second)
            throw ReleaseError(option + " is given twice");
    }
    for (const char* required :
         {"--files", "--install-to", "--sku", "--name", "--version", "--base-url", "--secret-key", "--out"})
    {
        if (given.count(required) == 0)
            throw ReleaseError(std::string("missing ") + required + "; try updater-release --help");
    }
    for (const auto& [option, value] : given)
    {
        // Empty texts pass here and are judged by the rule checks below; e.g. an empty name gets
        // its own message.
        if (texts.count(option) != 0)
            *texts.at(option) = value;
        else if (value.empty())
            throw ReleaseError(option + " needs a value");
        else
            *paths.at(option) = value;
    }

    if (image == "chunked")
        imageFormat = ImageFormat::Chunked;
    else if (image == "compressed")
        imageFormat = ImageFormat::Compressed;
    else
        throw ReleaseError("unknown image format \"" + image + "\"; --image takes chunked or compressed");

    // The rules run in turn and the first broken one throws.
    ReleaseRules::CheckSku(sku);
    ReleaseRules::CheckVersion(version, "version");
    ReleaseRules::CheckInstallFolder(installTo);
    if (name.empty())
        throw ReleaseError("the name is empty");
    ReleaseRules::CheckText(name, "the name");
    // The checked URL comes back without trailing slashes, which ReleaseMaker relies on when it
    // appends "/downloads/".
    baseUrl = ReleaseRules::CheckBaseUrl(baseUrl);
    // Defaulted after trimming, so a product page taken from the base URL never ends in a slash.
    if (productPage.empty())
        productPage = baseUrl;
    ReleaseRules::CheckText(productPage, "the product page");
    ReleaseRules::CheckText(osDisplay, "the OS text");
    if (!osMin.empty())
        ReleaseRules::CheckVersion(osMin, "minimum OS version");
    if (!osMax.empty())
        ReleaseRules::CheckVersion(osMax, "maximum OS version");
    // The updater admits every x.y.* under a maximum of x.y; a range that admits nothing would
    // publish a release that no machine takes.
    if (!osMin.empty() && !osMax.empty() &&
        UpdateManager::ProductDescription::StringVersionToInt(osMin) >
            UpdateManager::ProductDescription::StringVersionToInt(osMax + ".65535"))
    {
        // The maximum is extended by ".65535" before the comparison; e.g. a maximum of 1.2 becomes
        // 1.2.65535, so a minimum of 1.2.3 is judged against the top of the 1.2 range rather than
        // against 1.2 itself.
        throw ReleaseError("the minimum OS version " + osMin + " lies above the maximum " + osMax);
    }
    return true;
}

} // namespace Kovalen::Release
