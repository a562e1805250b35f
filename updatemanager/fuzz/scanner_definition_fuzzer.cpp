// Feeds arbitrary bytes to the scanner as its definition file, then scans every product it
// loaded. Bundle paths in the input name files of this machine; they are only ever read.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Scanner.h"

using namespace Kovalen::UpdateManager;

namespace
{
std::string sFolder;
std::string sDefinitionPath;

void RemoveFolder()
{
    ::unlink(sDefinitionPath.c_str());
    ::rmdir(sFolder.c_str());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/scanner_fuzz_XXXXXX";
    if (!::mkdtemp(&pattern[0]))
        return 1;
    sFolder = pattern;
    sDefinitionPath = sFolder + "/scanner.json";
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(sDefinitionPath.c_str(), "wb");
    if (!file)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    Scanner scanner(sDefinitionPath);
    const auto found = scanner.Scan();
    for (const auto& product : found)
    {
        if (!scanner.HasDefinition(product.first))
            std::abort();
        scanner.Scan(product.first);
    }
    return 0;
}
