#pragma once

#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ProductDocument.h"

namespace Kovalen::Test
{

/** Empty when an X display is named by DISPLAY, otherwise why the test has to skip. */
std::string MissingDisplay();

/** Skips the current test when there is no display to show windows on. */
#define UPDATER_SKIP_WITHOUT_DISPLAY()                                                                       \
    do                                                                                                       \
    {                                                                                                        \
        const std::string missingDisplay = ::Kovalen::Test::MissingDisplay();                                \
        if (!missingDisplay.empty())                                                                         \
            GTEST_SKIP() << missingDisplay;                                                                  \
    } while (false)

/** JUCE set up for one test, on the test's thread, which becomes the message thread. A fresh
    message manager per test, so that one test's quit request does not reach the next.
*/
class JuceTest : public ::testing::Test
{
protected:
    JuceTest();
    ~JuceTest() override;

    /** Runs the message loop (timers, asynchronous messages) until done() holds or the time is up. */
    static bool RunMessageLoopUntil(const std::function<bool()>& done,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    /** True once something asked the application to quit. */
    static bool QuitWasRequested();

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> mJuce;
};

std::string Md5(const std::string& bytes);

/** size bytes that differ from one position to the next. */
std::string InstallerBytes(std::size_t size, char seed = 'a');

} // namespace Kovalen::Test
