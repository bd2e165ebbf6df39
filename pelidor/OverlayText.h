// Overlay text of the channels, drawn with FreeType in a CJK font. Exported
// for the library's tests only.
#pragma once
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace pelidor {

// Draws `text` into a surface of 4-byte pixels (blue, green, red, unused),
// blended by glyph coverage. `pixelHeight` is the font height in pixels,
// `weight` 700 and above draws bold, `colour` is 0x00BBGGRR. `position` 5
// centres the text; any other code puts it in the top left corner. Thread
// safe. False when no font could be loaded (nothing drawn).
KV_EXPORT bool DrawOverlayText(uint8_t* bgrx, int width, int height, const std::wstring& text, int pixelHeight, int weight,
                     DWORD colour, int position);

// Path of the font in use ("" when none). The environment variable
// KV_OVERLAY_FONT names another font file.
KV_EXPORT std::string OverlayFontPath();

}  // namespace pelidor
