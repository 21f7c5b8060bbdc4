/*
 * Puts a pictograph before a toolbar button's words only when fontconfig lists an installed font
 * that covers its code point. toolbar_text picks the character and asks font_can_draw, which keeps
 * each answer in a static map under a mutex, so the font list is searched once per code point.
 */
#include "vesk/viewer/glyphs.hpp"

#include <fontconfig/fontconfig.h>

#include <map>
#include <mutex>

namespace vesk::viewer {

bool font_can_draw(char32_t code_point) {
  static std::mutex mutex;
  static std::map<char32_t, bool> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(code_point); it != known.end()) return it->second;
  bool found = false;
  // If fontconfig cannot start, the answer stays false and is remembered too.
  if (FcInit()) {
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, static_cast<FcChar32>(code_point));
    FcPattern* pat = FcPatternCreate();
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, nullptr);
    if (FcFontSet* fs = FcFontList(nullptr, pat, os)) {
      found = fs->nfont > 0;
      FcFontSetDestroy(fs);
    }
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    FcCharSetDestroy(cs);
  }
  known[code_point] = found;
  return found;
}

std::string toolbar_text(Glyph glyph, const std::string& words) {
  char32_t cp = 0;
  const char* utf8 = "";
  switch (glyph) {
    case Glyph::open_folder:
      // Both forms must name the same character: cp is looked up, utf8 is shown.
      cp = 0x1F4C2, utf8 = "\xF0\x9F\x93\x82";
      break;
    case Glyph::scissors:
      cp = 0x2702, utf8 = "\xE2\x9C\x82";
      break;
    case Glyph::reload:
      cp = 0x27F3, utf8 = "\xE2\x9F\xB3";
      break;
    case Glyph::chart:
      cp = 0x1F4C8, utf8 = "\xF0\x9F\x93\x88";
      break;
  }
  if (!font_can_draw(cp)) return words;
  return std::string(utf8) + " " + words;
}

}  // namespace vesk::viewer
