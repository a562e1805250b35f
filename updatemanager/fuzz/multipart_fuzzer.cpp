// Feeds arbitrary bytes through the reader of multipart/byteranges answers, in pieces whose size
// the input's first byte picks; a part's bytes must come with a valid offset.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MultipartByteRanges.h"

using namespace Kovalen::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t step = static_cast<std::size_t>(data[0] % 64) + 1;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    MultipartParser parser("B", [](std::int64_t offset, const char*, std::size_t n) {
        if (offset < 0 || n == 0)
            std::abort();
        return true;
    });
    for (std::size_t at = 0; at < length; at += step)
    {
        if (!parser.Feed(body + at, step < length - at ? step : length - at))
            break;
    }
    return 0;
}
