/*
 * Opens and at once closes an X connection to the display named by DISPLAY, and returns the reason
 * as text when that fails.
 */
#include "Display.h"

#include <X11/Xlib.h>
#include <cstdlib>

namespace Kovalen::Updater
{

std::string CheckDisplay()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        return "no display: DISPLAY is not set";
    Display* display = XOpenDisplay(name);
    if (display == nullptr)
        return std::string("cannot open display \"") + name + "\"";
    XCloseDisplay(display);
    return {};
}

} // namespace Kovalen::Updater
