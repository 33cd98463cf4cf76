// The theme as the window uses it: ambersheen's palette, fonts, styles, pictures and title bar under
// the short names the layout reads.
#pragma once

#include "window/services/ambersheen.h"

namespace gui::theme {

using ambersheen::ACCENT;
using ambersheen::BG;
using ambersheen::CARD;
using ambersheen::LINE;
using ambersheen::MUTED;
using ambersheen::SELECTED_TEXT;
using ambersheen::SELECTION;
using ambersheen::SIDE;
using ambersheen::TEXT;

inline tk::Word font(int size, bool bold = false) {
  return ambersheen::font(size, bold ? ambersheen::Weight::Bold : ambersheen::Weight::Normal);
}
inline tk::Word mono_font(int size) { return ambersheen::mono_font_word(size); }

using ambersheen::apply_theme;
using ambersheen::read_photo;
using ambersheen::theme_folder;
using ambersheen::style_title_bar;

}  // namespace gui::theme
