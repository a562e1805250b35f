#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

/** Skips the current test unless the process runs as root, saying what needs root. Use it for
    every test that mounts as another user, or that talks to a privileged peer: the client's peer
    check rightly refuses a privileged service that is not root, so such a test cannot pass for a
    normal user, and must say so instead of failing.
*/
#define UPDATER_SKIP_UNLESS_ROOT(why)                                                              \
    do                                                                                             \
    {                                                                                              \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "needs root: " << (why);                                               \
    } while (false)
