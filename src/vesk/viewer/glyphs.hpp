#pragma once

// Toolbar pictographs, shown only where an installed font can draw them: a
// button whose pictograph would come out as an empty box reads its words alone.

#include <string>

namespace vesk::viewer {

enum class Glyph { open_folder, scissors, reload, chart };

// True when some installed font has a glyph for the code point.
bool font_can_draw(char32_t code_point);

// "<pictograph> <words>" when the pictograph can be drawn, else "<words>".
std::string toolbar_text(Glyph glyph, const std::string& words);

}  // namespace vesk::viewer
