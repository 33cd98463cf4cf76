// The Windows title bar in the palette's colours, through dwmapi; nothing on other systems.
#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <utility>

#include "window/services/ambersheen.h"

namespace ambersheen {

namespace {

// Parses the two characters from `at` as hexadecimal. std::stoi throws when they do not begin with
// a number, and substr throws when `at` lies beyond the end, so a malformed colour surfaces as an
// exception.
int hex_pair(std::string_view value, size_t at) { return std::stoi(std::string(value.substr(at, 2)), nullptr, 16); }

}  // namespace

// Turns "#rrggbb" into the 0x00bbggrr order of a Windows COLORREF, red in the lowest byte:
// "#102030" gives 0x10 | 0x20 << 8 | 0x30 << 16 = 0x302010. The character at index 0 is skipped
// unchecked.
std::uint32_t color(std::string_view value) {
  return static_cast<std::uint32_t>(hex_pair(value, 1)) | static_cast<std::uint32_t>(hex_pair(value, 3)) << 8 |
         static_cast<std::uint32_t>(hex_pair(value, 5)) << 16;
}

#ifdef _WIN32

void style_title_bar(tk::Interp& interp, const std::string& window) {
  using GetAncestorFn = HWND(WINAPI*)(HWND, UINT);
  using DwmSetWindowAttributeFn = LONG(WINAPI*)(HWND, DWORD, const void*, DWORD);
  const auto handle = reinterpret_cast<HWND>(static_cast<uintptr_t>(interp.call({"winfo", "id", window}).to_int()));
  HMODULE user32 = LoadLibraryW(L"user32");
  if (user32 == nullptr) return;
  const auto get_ancestor = reinterpret_cast<GetAncestorFn>(GetProcAddress(user32, "GetAncestor"));
  if (get_ancestor == nullptr) return;
  // Tk's window id names the inner window; the title bar belongs to the frame around it, so the
  // attributes must go to the root ancestor.
  HWND frame = get_ancestor(handle, 2 /* GA_ROOT */);
  HMODULE dwmapi = LoadLibraryW(L"dwmapi");
  if (dwmapi == nullptr) return;
  const auto set_attribute =
      reinterpret_cast<DwmSetWindowAttributeFn>(GetProcAddress(dwmapi, "DwmSetWindowAttribute"));
  if (set_attribute == nullptr) return;
  // Dark mode, caption, caption text, border; a refused attribute does not stop the next.
  const std::array<std::pair<DWORD, std::uint32_t>, 4> attributes{
      {{20, 1}, {35, color(BG)}, {36, color(TEXT)}, {34, color(LINE)}}};
  for (const auto& [attribute, value] : attributes) {
    const std::uint32_t word = value;
    set_attribute(frame, attribute, &word, sizeof word);
  }
}

#else

void style_title_bar(tk::Interp&, const std::string&) {}

#endif

}  // namespace ambersheen
