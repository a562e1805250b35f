#pragma once

#include <string>

#include "PeerFileReader.h"
#include "RequestHandler.h"

namespace Kovalen::Helper
{

/** The helper's one-shot mode, `updater-helper --install-file PATH`: what a desktop's open handler
    runs through pkexec when the updater's automatic install failed and the user opened the package
    by hand. The package goes through the very request handler the service uses (the same command,
    read as the user who asked, the same signature, manifest, folder and version checks); only the
    peer comes from pkexec instead of a socket. A plain namespace of functions; any thread.
*/
class OneShotInstall
{
public:
    /** The user to read the package as. pkexecUid is PKEXEC_UID (nullptr when unset): it must be a
        decimal uid, nothing else around it, of an account the user database knows; its primary
        group comes from there. Unset, the caller's real uid is taken (root running the mode by
        hand reads as root, which it may anyway). False, with error set to one line, otherwise.
    */
    static bool PeerFor(const char* pkexecUid, uid_t realUid, pid_t askingPid, PeerCredentials& peer,
                        std::string& error);

    /** The request the updater sends for path: its command with the path as one word (bare when it
        is plain, else in single quotes with each quote written '\'').
    */
    static std::string RequestFor(const std::string& path);

    /** Runs the mode: refuses unless running as root, resolves the user and a relative path, and
        hands the request to handler once. Prints the reply on standard output; 0 for "ok", else 1.
    */
    static int Run(const std::string& path, RequestHandler& handler);
};

} // namespace Kovalen::Helper
