/*
 * Helpers for the UI tests: a check for an X display, a JUCE fixture that creates a GUI
 * initialiser for each test and runs its message loop, an MD5 hex digest, and repeatable installer
 * content.
 */
#include "UiTestSupport.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <cstdlib>
#include <thread>

namespace Kovalen::Test
{

std::string MissingDisplay()
{
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as missing too.
    if (display == nullptr || *display == '\0')
        return "needs an X display: DISPLAY is not set (scripts/test runs these tests under xvfb-run -a)";
    return {};
}

JuceTest::JuceTest() : mJuce(std::make_unique<juce::ScopedJuceInitialiser_GUI>())
{
}

JuceTest::~JuceTest() = default;

// done is checked before each 20 ms dispatch slice, so true comes back at once if it already
// holds; false means the deadline passed first.
bool JuceTest::RunMessageLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Returns at once after a quit message has been handled; the sleep keeps that from spinning.
        if (!juce::MessageManager::getInstance()->runDispatchLoopUntil(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool JuceTest::QuitWasRequested()
{
    return juce::MessageManager::getInstance()->hasStopMessageBeenSent();
}

std::string Md5(const std::string& bytes)
{
    Poco::MD5Engine engine;
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string InstallerBytes(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    // Each byte is seed plus a value from 0 to 25, so with the default 'a' every byte is a
    // lowercase letter; for i = 1, (31 + 0) % 26 = 5 gives 'f'.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 31 + i / 7) % 26);
    return bytes;
}

} // namespace Kovalen::Test
