// Feeds arbitrary bytes to the frame codec as the helper meets them on its socket: a stream of
// length-prefixed frames. Whatever decodes must encode again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "MessageFrame.h"

using Kovalen::IPC::MessageFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (rest.size() >= MessageFrame::kLengthPrefixSize)
    {
        const std::uint32_t length =
            MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(rest.data()));
        rest.remove_prefix(MessageFrame::kLengthPrefixSize);
        if (length == 0 || length > MessageFrame::kMaxFrameLength || length > rest.size())
            break;
        const std::string_view body = rest.substr(0, length);
        rest.remove_prefix(length);

        MessageFrame frame;
        if (!MessageFrame::Decode(body, frame))
            break;
        const auto encoded = frame.Encode();
        if (!encoded || encoded->size() != MessageFrame::kLengthPrefixSize + body.size() ||
            std::string_view(*encoded).substr(MessageFrame::kLengthPrefixSize) != body)
            __builtin_trap();
        frame.FindData("message");
    }
    return 0;
}
