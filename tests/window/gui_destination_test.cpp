// The default destination: the pictures folder that user-dirs names, else ~/Pictures.
#include <gtest/gtest.h>

#include "window/destination.h"

namespace {

// Each row gives the file's text and the folder expected for it. `$HOME` becomes the `home` passed
// in, while an absolute path is kept as it stands.
TEST(Destination, PicturesFolderFromUserDirs) {
  const std::filesystem::path home = "/home/ada";
  struct Case {
    // `nullopt` stands for having no text at all, which falls back to `home`/Pictures.
    std::optional<std::string> text;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "/home/ada/Pictures"},
      {"", "/home/ada/Pictures"},
      {"# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/ada/Bilder"},
      {"XDG_PICTURES_DIR=\"/data/photos\"", "/data/photos"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ada/Pictures"},
      {"XDG_PICTURES_DIR=\"relative/path\"", "/home/ada/Pictures"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gui::pictures_folder(home, c.text), std::filesystem::path(c.expected)) << c.text.value_or("<none>");
  }
  // Only the last path component is compared, so the folder above it may vary.
  EXPECT_EQ(gui::default_destination().filename(), "Varnelo");
}

}  // namespace
