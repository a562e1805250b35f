// A client of the install helper for tests and benchmarks: sends one request and prints the
// reply text on standard output.
//   helper_client [--as UID:GID] [--no-wait] SOCKET MESSAGE
// --as drops to that user first (needs root); --no-wait closes the connection right after sending.
// Exit status 0 when a reply arrived (or was not waited for), 1 otherwise.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "MessageFrame.h"

using Kovalen::IPC::MessageFrame;

int main(int argc, char** argv)
{
    int next = 1;
    bool wait = true;
    while (next < argc && argv[next][0] == '-' && argv[next][1] == '-')
    {
        const std::string option = argv[next++];
        if (option == "--as" && next < argc)
        {
            unsigned uid = 0, gid = 0;
            if (std::sscanf(argv[next++], "%u:%u", &uid, &gid) != 2 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                return 1;
        }
        else if (option == "--no-wait")
        {
            wait = false;
        }
        else
        {
            return 2;
        }
    }
    if (argc - next != 2)
    {
        std::fprintf(stderr, "usage: helper_client [--as UID:GID] [--no-wait] SOCKET MESSAGE\n");
        return 2;
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[next], sizeof(address.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return 1;
    MessageFrame request(MessageFrame::Kind::Request);
    request.AddString("source", "updater");
    request.AddData("message", argv[next + 1]);
    const std::string bytes = *request.Encode();
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return 1;
    if (!wait)
        return 0;

    std::string received;
    char buffer[4096];
    for (;;)
    {
        const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
        if (count <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
        if (received.size() >= 4 &&
            received.size() >=
                4 + MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(received.data())))
            break;
    }
    if (received.size() < 4)
        return 1;
    const std::uint32_t length =
        MessageFrame::ReadLength(reinterpret_cast<const unsigned char*>(received.data()));
    MessageFrame reply;
    if (received.size() < 4 + length ||
        !MessageFrame::Decode(std::string_view(received).substr(4, length), reply) ||
        !reply.FindData("message"))
        return 1;
    const std::string_view text = *reply.FindData("message");
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
