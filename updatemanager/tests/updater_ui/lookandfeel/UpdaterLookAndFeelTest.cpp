/*
 * Checks the pixels that UpdaterLookAndFeel paints for a juce::ProgressBar. The bar colour fills
 * from the left edge in proportion to the value over the background, with a centred percentage in
 * the colour that contrasts with both. Out-of-range values give a uniform bar, and NaN gives no
 * fill.
 */
#include "UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "UiTestSupport.h"

using Kovalen::Updater::UpdaterLookAndFeel;

namespace
{
// These must match the foreground and background colours that SetsOnlyTheBarColour reads from the
// look-and-feel.
const juce::Colour kBar(0xFFADD8E6);
const juce::Colour kBackground(0xFFEEEEEE);

class UpdaterLookAndFeelTest : public Kovalen::Test::JuceTest
{
protected:
    /** The progress bar at value, 280 x 30, painted the way it paints itself on screen. */
    juce::Image PaintBar(double value)
    {
        // juce::ProgressBar keeps a reference to its value, so the value is held in a variable
        // that outlives the bar.
        mValue = value;
        juce::ProgressBar bar(mValue);
        bar.setLookAndFeel(&mLookAndFeel);
        bar.setBounds(0, 0, 280, 30);
        // A visible bar takes the value on its 30 ms timer.
        bar.setVisible(true);
        RunMessageLoopUntil([] { return false; }, std::chrono::milliseconds(150));
        // Scale 1.0 makes the snapshot's pixels map one to one onto the 280 x 30 bounds.
        juce::Image image = bar.createComponentSnapshot(bar.getLocalBounds(), true, 1.0f);
        // Detaches the look-and-feel before the bar is destroyed.
        bar.setLookAndFeel(nullptr);
        return image;
    }

    UpdaterLookAndFeel mLookAndFeel;
    double mValue = 0.0;
};
} // namespace

TEST_F(UpdaterLookAndFeelTest, HalfwayBarIsLightBlueOnTheLeftWithCentredPercentage)
{
    const juce::Image image = PaintBar(0.5);
    ASSERT_EQ(image.getWidth(), 280);
    ASSERT_EQ(image.getHeight(), 30);

    // Rows clear of the 18-pixel text show the split at exactly 140 columns.
    for (int y : {0, 1, 2, 27, 28, 29})
    {
        for (int x = 0; x < 280; ++x)
        {
            // 0.5 of 280 columns puts the edge between columns 139 and 140.
            const juce::Colour expected = x < 140 ? kBar : kBackground;
            ASSERT_EQ(image.getPixelAt(x, y).getARGB(), expected.getARGB()) << x << "," << y;
        }
    }

    // The text: in the colour that contrasts with both, centred on the bar.
    const juce::Colour ink = juce::Colour::contrasting(kBackground, kBar);
    // Any pixel that is neither of the two fills belongs to the text, antialiased edges included.
    // Their bounding box gives the text's size and centre, while inked counts only pixels exactly
    // in the contrasting colour.
    int left = 280, right = -1, top = 30, bottom = -1, inked = 0;
    for (int y = 0; y < 30; ++y)
    {
        for (int x = 0; x < 280; ++x)
        {
            const juce::Colour pixel = image.getPixelAt(x, y);
            if (pixel == kBar || pixel == kBackground)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            if (pixel == ink)
                ++inked;
        }
    }
    ASSERT_GE(right, 0) << "no text drawn";
    EXPECT_GT(inked, 20) << "the glyphs are drawn in the contrasting colour";
    EXPECT_NEAR((left + right) / 2.0, 140.0, 3.0);
    EXPECT_NEAR((top + bottom) / 2.0, 15.0, 3.0);
    EXPECT_LE(bottom - top + 1, 18) << "an 18-pixel font (0.6 of the height)";
    EXPECT_GE(bottom - top + 1, 9);
    EXPECT_GT(right - left + 1, 20) << "three characters wide: 50%";
}

TEST_F(UpdaterLookAndFeelTest, OutOfRangeValuesFillNothingOrEverythingWithoutText)
{
    const struct
    {
        double value;
        juce::Colour everywhere;
    } cases[] = {{-1.0, kBackground}, {1.7, kBar}};
    for (const auto& c : cases)
    {
        // -1 must paint only background and 1.7 only fill, so no text is drawn for either.
        const juce::Image image = PaintBar(c.value);
        int wrong = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                wrong += image.getPixelAt(x, y) != c.everywhere;
        EXPECT_EQ(wrong, 0) << "value " << c.value;
    }
}

TEST_F(UpdaterLookAndFeelTest, SetsOnlyTheBarColour)
{
    EXPECT_EQ(mLookAndFeel.findColour(juce::ProgressBar::foregroundColourId), juce::Colours::lightblue);
    EXPECT_EQ(mLookAndFeel.findColour(juce::ProgressBar::backgroundColourId), kBackground);
    // Not a number draws like 0 instead of an undefined width.
    juce::Image image(juce::Image::ARGB, 50, 10, true);
    juce::Graphics graphics(image);
    double value = 0;
    juce::ProgressBar bar(value);
    bar.setLookAndFeel(&mLookAndFeel);
    // Paints straight into a cleared 50 x 10 image with NaN and empty text; with no fill, the left
    // corner stays background too.
    mLookAndFeel.drawProgressBar(graphics, bar, 50, 10, std::nan(""), {});
    bar.setLookAndFeel(nullptr);
    EXPECT_EQ(image.getPixelAt(0, 0), kBackground);
    EXPECT_EQ(image.getPixelAt(49, 9), kBackground);
}
