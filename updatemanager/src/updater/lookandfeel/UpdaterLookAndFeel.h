#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kovalen::Updater
{

/** The updater's look: a flat light-blue progress bar with its percentage centred over it; every
    other widget keeps JUCE's standard look. The application owns the one instance and makes it the
    default look-and-feel. Message thread only.
*/
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    /** Fills the bar's background, then the fraction progress (clamped to 0..1, so a negative value
        leaves the bar empty) from the left in the foreground colour, then the text if any.
    */
    void drawProgressBar(juce::Graphics& graphics, juce::ProgressBar& progressBar, int width, int height,
                         double progress, const juce::String& textToShow) override;
};

} // namespace Kovalen::Updater
