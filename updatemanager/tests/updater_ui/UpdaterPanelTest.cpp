/*
 * Exercises UpdaterPanel on its own, inside the JuceTest fixture. It checks the layout that the
 * panel's bounds produce, the switch between the progress bar and the two manual-install buttons,
 * and that each button reaches the callback given to the constructor. Panels are built with empty
 * callbacks wherever clicks do not matter.
 */
#include "UpdaterPanel.h"

#include <gtest/gtest.h>

#include "UiTestSupport.h"

using Kovalen::Updater::UpdaterPanel;

namespace
{
using UpdaterPanelTest = Kovalen::Test::JuceTest;
}

TEST_F(UpdaterPanelTest, LayoutPutsButtonsAndBarOnOneRow)
{
    // Each row is a panel size and the bounds expected for the four children. The label spans the
    // full width and the top half of the height, truncated (61 gives 30). The bar stays 10 pixels
    // in from both sides (301 gives 281). The buttons keep 110 x 24 at x 20 and x 170 whatever the
    // width.
    const struct
    {
        int width, height;
        juce::Rectangle<int> label, bar, launch, quit;
    } cases[] = {
        {300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        // A low panel gets a bar half its height.
        {300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        // Odd sizes truncate.
        {301, 61, {0, 0, 301, 30}, {10, 15, 281, 30}, {20, 21, 110, 24}, {170, 21, 110, 24}},
    };
    for (const auto& c : cases)
    {
        UpdaterPanel panel("main", {}, {});
        panel.setBounds(0, 0, c.width, c.height);
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(panel.GetMessageLabel().getBounds(), c.label);
        EXPECT_EQ(panel.GetProgressBar().getBounds(), c.bar);
        EXPECT_EQ(panel.GetLaunchInstallerButton().getBounds(), c.launch);
        EXPECT_EQ(panel.GetQuitButton().getBounds(), c.quit);
    }
}

TEST_F(UpdaterPanelTest, ManualInstallSwapsTheBarForTheButtons)
{
    UpdaterPanel panel("main", {}, {});
    EXPECT_EQ(panel.getName(), "main");
    EXPECT_EQ(panel.GetMessageLabel().getName(), "message");
    EXPECT_TRUE(panel.GetMessageLabel().getText().isEmpty());
    EXPECT_EQ(panel.GetMessageLabel().getJustificationType(), juce::Justification::centred);
    EXPECT_EQ(panel.GetLaunchInstallerButton().getButtonText(), "Launch Installer");
    EXPECT_EQ(panel.GetQuitButton().getButtonText(), "Quit");

    EXPECT_TRUE(panel.GetProgressBar().isVisible());
    EXPECT_FALSE(panel.GetLaunchInstallerButton().isVisible());
    EXPECT_FALSE(panel.GetQuitButton().isVisible());
    // Repeated true and false values check that the switch is idempotent and can go back and
    // forth, and that the label stays visible in both modes.
    for (bool show : {true, true, false, true, false})
    {
        panel.ShowManualInstall(show);
        EXPECT_TRUE(panel.GetMessageLabel().isVisible());
        EXPECT_EQ(panel.GetProgressBar().isVisible(), !show);
        EXPECT_EQ(panel.GetLaunchInstallerButton().isVisible(), show);
        EXPECT_EQ(panel.GetQuitButton().isVisible(), show);
    }

    panel.SetMessage("Install failed.");
    EXPECT_EQ(panel.GetMessageLabel().getText(), "Install failed.");
    // A negative progress is stored as given, not clamped.
    panel.SetProgress(-1.0);
    EXPECT_EQ(panel.GetProgress(), -1.0);
}

TEST_F(UpdaterPanelTest, EachButtonCallsItsOwnCallback)
{
    int launches = 0;
    int quits = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    panel.setBounds(0, 0, 300, 100);
    panel.ShowManualInstall(true);

    // triggerClick delivers the click asynchronously, so the message loop has to run before the
    // counter moves.
    panel.GetLaunchInstallerButton().triggerClick();
    ASSERT_TRUE(RunMessageLoopUntil([&] { return launches == 1; }));
    EXPECT_EQ(quits, 0);
    panel.GetQuitButton().triggerClick();
    ASSERT_TRUE(RunMessageLoopUntil([&] { return quits == 1; }));
    EXPECT_EQ(launches, 1);

    // Without callbacks a click does nothing.
    UpdaterPanel bare("main", {}, {});
    bare.ShowManualInstall(true);
    bare.GetQuitButton().triggerClick();
    bare.GetLaunchInstallerButton().triggerClick();
    // The predicate never holds, so this only pumps the queued clicks for 100 ms; the test passes
    // if the empty callbacks are invoked without crashing.
    RunMessageLoopUntil([] { return false; }, std::chrono::milliseconds(100));
}
