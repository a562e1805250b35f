// updater-helper: the root service that installs signed packages for the updater.
#include <signal.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <thread>

#include "HelperLog.h"
#include "HelperOptions.h"
#include "HelperServer.h"
#include "ListeningSocket.h"
#include "OneShotInstall.h"
#include "PackageInstaller.h"
#include "RequestHandler.h"
#include "TrustedKeys.h"

using namespace Kovalen::Helper;

namespace
{

// The install root as one real path without trailing slash ("" for "/"), so that the archive
// writer's refusal to write through links never trips over a link above the root.
bool ResolveRoot(const std::string& given, std::string& root)
{
    char resolved[PATH_MAX];
    struct stat status
    {
    };
    if (::realpath(given.c_str(), resolved) == nullptr || ::stat(resolved, &status) != 0 ||
        !S_ISDIR(status.st_mode))
        return false;
    root = resolved;
    if (root == "/")
        root.clear();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    HelperOptions options;
    std::string error;
    if (!HelperOptions::Parse(std::vector<std::string>(argv + 1, argv + argc), options, error))
    {
        std::fprintf(stderr, "updater-helper: %s\n%s\n", error.c_str(), HelperOptions::kUsage);
        return 2;
    }
    std::string root;
    if (!ResolveRoot(options.root, root))
    {
        HelperLog::Line("the install root ", options.root, " is not a folder");
        return 1;
    }
    if (sodium_init() < 0)
    {
        HelperLog::Line("libsodium cannot start");
        return 1;
    }
    ::umask(022);

    if (!options.installFile.empty())
    {
        // One package opened by hand on the desktop (through pkexec), checked as the service would.
        RequestHandler handler(root, options.keysDir);
        return OneShotInstall::Run(options.installFile, handler);
    }

    // Signals are taken by sigwait below; blocked before any thread starts, so every thread
    // inherits the mask and none is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try
    {
        PackageInstaller::RemoveLeftovers(root);
        const std::size_t keyCount = TrustedKeys::Load(options.keysDir).Keys().size();
        HelperLog::Line(keyCount, " trusted key(s) in ", options.keysDir, "; installing under ",
                        root.empty() ? "/" : root);

        const std::unique_ptr<ListeningSocket> socket = ListeningSocket::Open(options.SocketPath());
        RequestHandler handler(root, options.keysDir);
        HelperServer server(socket->Fd(), handler);
        std::thread serving([&server] { server.Run(); });
        HelperLog::Line("listening on ", socket->Path());

        int signal = 0;
        sigwait(&stopSignals, &signal);
        HelperLog::Line("stopping (signal ", signal, ")");
        server.Stop();
        serving.join();
    }
    catch (const std::exception& exception)
    {
        HelperLog::Line(exception.what());
        return 1;
    }
    HelperLog::Line("stopped");
    return 0;
}
