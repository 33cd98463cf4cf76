/*
 * Builds each help text by appending paragraphs in reading order, and branches on the windows flag
 * just where the advice differs. The flag is an argument with a per-platform default, so either
 * wording can be asked for on either system.
 */
#include "window/help_texts.h"

namespace gui {

// Steps 1 and 3 depend on the system; the others are shared. A step added or removed in one branch
// needs the same change in the other, since the numbers are part of the literals.
std::string connection_help_text(bool windows) {
  std::string text;
  if (windows) {
    text += "1. Connect your device directly to this PC with a data-capable USB cable.\n\n";
  } else {
    text += "1. Connect your device directly to this computer with a data-capable USB cable.\n\n";
  }
  text += "2. Unlock your device and tap Trust if prompted.\n\n";
  if (windows) {
    text += "3. Make sure Apple Devices or iTunes is installed and can see your device.\n\n";
  } else {
    text += "3. Make sure usbmuxd is installed and running so this computer can see your device.\n\n";
  }
  // The last paragraph has no trailing line breaks, so the dialog shows no empty space below it.
  text +=
      "4. Keep your device unlocked and select Scan my device.\n\n"
      "Only photos and videos stored on the device are available. Download iCloud-only originals onto the "
      "device first.\n\n"
      "If a transfer stops, reconnect and use the same destination and options to resume. See Activity or the "
      "diagnostic log for details.";
  return text;
}

std::string library_help_text(bool windows) {
  std::string text =
      "Photos can show your entire iCloud library. Varnelo counts the media files currently exposed by your "
      "device.\n\n"
      "With Optimize iPhone Storage enabled, many originals remain in iCloud. A completed scan can therefore "
      "contain fewer photos and videos.\n\n"
      "To copy them through this app, choose Download and Keep Originals in your iCloud Photos settings, allow "
      "the downloads to finish, then scan again. This needs enough free space on your iPhone.\n\n";
  // The shared part already ends with a blank line, so both branches start directly with their
  // text.
  if (windows) {
    text +=
        "If the library will not fit on your phone, use iCloud for Windows to download those originals directly "
        "to your PC. Also check the filters in Options.";
  } else {
    text +=
        "If the library will not fit on your phone, download those originals from iCloud.com directly to this "
        "computer. Also check the filters in Options.";
  }
  return text;
}

}  // namespace gui
