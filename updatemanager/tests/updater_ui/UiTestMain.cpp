#include <gtest/gtest.h>

#include "JUCEUpdaterApplication.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Start-up failures end the process; their tests run it again from the start, which also
    // gives the child a JUCE of its own instead of a forked copy of the parent's.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // JUCE treats X the way it does in the updater only in an application (thread support, and X
    // errors such as a missing window manager's atoms logged instead of ending the process). The
    // factory is only registered here; no application object is created.
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return RUN_ALL_TESTS();
}
