/*
 * Draws the updater's progress bar flat. It fills the background, then a rectangle from the left
 * whose width is the clamped fraction, then the text centred in a colour that contrasts with both
 * fills; the constructor sets light blue as the bar's foreground.
 */
#include "UpdaterLookAndFeel.h"

namespace Kovalen::Updater
{

UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& graphics, juce::ProgressBar& progressBar, int width,
                                         int height, double progress, const juce::String& textToShow)
{
    const juce::Colour background = progressBar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = progressBar.findColour(juce::ProgressBar::foregroundColourId);

    graphics.fillAll(background);

    // Written so that a NaN counts as 0 as well.
    const double clamped = progress > 1.0 ? 1.0 : (progress > 0.0 ? progress : 0.0);
    graphics.setColour(foreground);
    // The width is truncated: a 300-pixel bar at 0.505 fills 151 pixels (151.5 cut down).
    graphics.fillRect(0, 0, static_cast<int>(width * clamped), height);

    if (textToShow.isNotEmpty())
    {
        graphics.setColour(juce::Colour::contrasting(background, foreground));
        // The text takes 60% of the bar's height: a 30-pixel bar gets 18-point text.
        graphics.setFont(static_cast<float>(height) * 0.6f);
        graphics.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

} // namespace Kovalen::Updater
