// Text measured the way Tk lays out the text of labels and buttons.
#include <tk.h>

#include <climits>

#include "window/tk/state.h"

namespace tk {

int text_lines(Interp& interp, const Word& font, std::string_view text, int wrap_length) {
  interp.check_thread();
  Tcl_Interp* raw = interp.raw();
  Tk_Window main = Tk_MainWindow(raw);
  if (main == nullptr) throw Error("the main window is gone");
  Tk_Font tk_font = Tk_AllocFontFromObj(raw, main, font.get());
  if (tk_font == nullptr) throw_result(raw);
  if (text.size() > static_cast<size_t>(INT_MAX)) text = text.substr(0, INT_MAX);
  // Tk_ComputeTextLayout counts characters, not bytes: hand it a string of exactly `text`.
  Tcl_Obj* string = Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
  Tcl_IncrRefCount(string);
  int length = 0;
  const char* chars = Tcl_GetStringFromObj(string, &length);
  Tk_FontMetrics metrics{};
  Tk_GetFontMetrics(tk_font, &metrics);
  int width = 0;
  int height = 0;
  Tk_TextLayout layout = Tk_ComputeTextLayout(tk_font, chars, Tcl_NumUtfChars(chars, length), wrap_length,
                                              TK_JUSTIFY_LEFT, 0, &width, &height);
  Tk_FreeTextLayout(layout);
  Tcl_DecrRefCount(string);
  Tk_FreeFont(tk_font);
  return metrics.linespace > 0 ? height / metrics.linespace : 0;
}

}  // namespace tk
