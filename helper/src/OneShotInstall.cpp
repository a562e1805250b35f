/*
 * Runs one install as root without the socket. It takes the asking user from PKEXEC_UID (or the
 * real uid), writes the package path as the command text InstallRequest accepts, and hands both to
 * RequestHandler::Handle along with a signalfd for the stop signals. The reply is printed, and it
 * sets the exit status.
 */
#include "OneShotInstall.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "HelperLog.h"
#include "InstallRequest.h"
#include "RequestHandler.h"

namespace Kovalen::Helper
{

bool OneShotInstall::PeerFor(const char* pkexecUid, uid_t realUid, pid_t askingPid, PeerCredentials& peer,
                             std::string& error)
{
    // Without PKEXEC_UID the real uid stands for the asker.
    uid_t uid = realUid;
    if (pkexecUid != nullptr)
    {
        // Digits only: from_chars alone would take a leading minus sign, and strtoul spaces and "+".
        const std::string_view text(pkexecUid);
        unsigned long long value = 0;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Refuses anything but plain digits, and refuses the all-ones uid_t value: with a 32-bit
        // uid_t, "4294967295" is refused, and "-1", " 5" and "+5" fail the digit test.
        if (text.empty() || text.size() > 10 ||
            text.find_first_not_of("0123456789") != std::string_view::npos || status != std::errc() ||
            end != text.data() + text.size() ||
            value >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
        {
            // The bad value is echoed cut to 32 characters and kept to one line.
            error = "PKEXEC_UID is not a user id: \"" + HelperLog::OneLine(text.substr(0, 32)) + "\"";
            return false;
        }
        uid = static_cast<uid_t>(value);
    }

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit; 16 KiB is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    int status = 0;
    // ERANGE means the buffer was too small; it doubles up to 1 MiB (16384, 32768, … 1048576), and
    // an ERANGE at that size ends the loop as a failure.
    while ((status = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // A missing user gives status 0 with found null, so both are tested.
    if (status != 0 || found == nullptr)
    {
        error = "no user has the id " + std::to_string(uid);
        return false;
    }
    peer.uid = uid;
    peer.gid = entry.pw_gid;
    peer.pid = askingPid;
    return true;
}

std::string OneShotInstall::RequestFor(const std::string& path)
{
    std::string request(InstallRequest::kCommandPrefix);
    // Same characters as InstallRequest's bare set. Anything else is single-quoted with each quote
    // written '\'': /tmp/it's.pkg becomes '/tmp/it'\''s.pkg', which ParseQuoted turns back into
    // the same path.
    const bool plain =
        !path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                "0123456789_@%+=:,./-") == std::string::npos;
    if (plain)
        return request + path;
    request += '\'';
    for (const char c : path)
    {
        if (c == '\'')
            request += "'\\''";
        else
            request += c;
    }
    return request + '\'';
}

int OneShotInstall::Run(const std::string& path, RequestHandler& handler)
{
    if (::geteuid() != 0)
    {
        std::printf("--install-file needs root: run it through pkexec\n");
        return 1;
    }
    PeerCredentials peer;
    std::string error;
    if (!PeerFor(::getenv("PKEXEC_UID"), ::getuid(), ::getppid(), peer, error))
    {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::string absolute = path;
    // The request must carry an absolute path, so a relative one is joined to the current folder.
    if (absolute.front() != '/')
    {
        std::vector<char> cwd(PATH_MAX);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr)
        {
            std::printf("cannot resolve the relative path %s: %s\n", HelperLog::OneLine(path).c_str(),
                        std::strerror(errno));
            return 1;
        }
        absolute = std::string(cwd.data()) + "/" + path;
    }
    // Like the service, an install under way finishes or rolls back: the stop signals are only
    // noticed while the package is being copied, which they cut short.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&stopSignals, signal);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // The signals are blocked first so they wait for this descriptor instead of ending the
    // process; a failed signalfd leaves -1, which is passed on and not closed.
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    const std::string reply = handler.Handle(peer, RequestFor(absolute), stopFd);
    if (stopFd >= 0)
        ::close(stopFd);
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
    // Exit status 0 only when the reply equals the success reply exactly.
    return reply == RequestHandler::kSuccessReply ? 0 : 1;
}

} // namespace Kovalen::Helper
