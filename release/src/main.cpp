/*
 * Runs the release tool. It installs interruption handling, parses the arguments into
 * ReleaseOptions and has ReleaseMaker make the release, then prints a summary of the package,
 * image, chunked form, document and permalink. Any exception becomes one error line on standard
 * error with exit status 1.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Interruption.h"
#include "ReleaseError.h"
#include "ReleaseMaker.h"
#include "ReleaseOptions.h"

using namespace Kovalen::Release;

namespace
{
// Errors are one line whatever a path in them holds.
std::string OneLine(std::string text)
{
    // Every byte below 0x20, newline and carriage return included, becomes '?'. The cast keeps
    // bytes of 0x80 and above unchanged, so UTF-8 in a path survives.
    for (char& c : text)
    {
        if (static_cast<unsigned char>(c) < 0x20)
            c = '?';
    }
    return text;
}
} // namespace

int main(int argc, char* argv[])
{
    try
    {
        Interruption::Install();
        ReleaseOptions options;
        // A false return prints the usage text and exits 0. Bad values are reported by exceptions,
        // caught below.
        if (!options.Parse(std::vector<std::string>(argv + 1, argv + argc)))
        {
            std::cout << ReleaseOptions::Usage();
            return 0;
        }
        const ReleaseMaker::Result result = ReleaseMaker::Make(options);
        std::cout << "updater-release: made " << options.sku << " " << options.version << " (" << options.name
                  << ")\n"
                  << "  package    " << result.packageName << ", " << result.package.entries << " entries, "
                  << result.package.bytes << " bytes, installs to /" << options.installTo << "\n"
                  << "  image      " << result.image.string() << ", " << result.size << " bytes, MD5 "
                  << result.checksum << "\n";
        // An empty path means no chunked form was made, as with a compressed image.
        if (!result.chunked.path.empty())
            std::cout << "  chunked    " << result.chunked.path.string() << ", " << result.chunked.size
                      << " bytes, " << result.chunked.chunks << " chunks\n";
        std::cout << "  document   " << result.document.string() << "\n"
                  << "  permalink  " << result.permalink << "\n";
        std::cout.flush();
        // A failed write to standard output still gives status 1, even though the release was
        // written.
        return std::cout ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "updater-release: " << OneLine(e.what()) << "\n";
    }
    catch (...)
    {
        std::cerr << "updater-release: unexpected error\n";
    }
    return 1;
}
