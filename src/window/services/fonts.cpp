#include "window/services/fonts.h"

namespace ambersheen {

std::string_view ui_font_family() {
#ifdef _WIN32
  return "Segoe UI";
#else
  // Liberation Sans (fonts-liberation2) keeps every sidebar text inside the 166 pixels between the
  // sidebar's paddings; DejaVu Sans, Noto Sans and Open Sans run past them.
  return "Liberation Sans";
#endif
}

std::string_view mono_font_family() {
#ifdef _WIN32
  return "Consolas";
#else
  return "DejaVu Sans Mono";
#endif
}

std::vector<std::string> ui_font(int size, Weight weight) {
  std::vector<std::string> words{std::string(ui_font_family()), std::to_string(size)};
  if (weight == Weight::Bold) words.emplace_back("bold");
  return words;
}

std::vector<std::string> mono_font(int size) {
  return {std::string(mono_font_family()), std::to_string(size)};
}

const std::vector<NamedFont>& named_fonts() {
  static const std::vector<NamedFont> fonts{
      {"TkDefaultFont", ui_font_family()}, {"TkTextFont", ui_font_family()},
      {"TkHeadingFont", ui_font_family()}, {"TkCaptionFont", ui_font_family()},
      {"TkSmallCaptionFont", ui_font_family()}, {"TkTooltipFont", ui_font_family()},
      {"TkIconFont", ui_font_family()},    {"TkMenuFont", ui_font_family()},
      {"TkFixedFont", mono_font_family()},
  };
  return fonts;
}

}  // namespace ambersheen
