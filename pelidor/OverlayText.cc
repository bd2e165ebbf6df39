/*
 * Blends a line of text into a 4-byte pixel surface with FreeType. One font is chosen at the first
 * use and shared by all callers, whose drawing is serialised by its mutex. Drawing takes two
 * passes: the first renders and copies the glyphs and adds up their advances, the second places
 * and blends them, because centring needs the total width first.
 */
#include "pelidor/OverlayText.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/Path.h"

namespace pelidor {
namespace {

// CJK fonts of Debian, best first; the last ones cover Latin text only.
const char* const kFontCandidates[] = {
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/arphic/uming.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

struct Font {
  std::mutex mu;  // FreeType faces are not thread safe
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::string path;
};

// Tries the environment's font, then the candidates; the first file that exists and that FreeType
// opens wins. The object is never freed, and its face stays null when none opens.
Font& F() {
  static Font* f = [] {
    Font* font = new Font;
    if (FT_Init_FreeType(&font->lib) != 0) return font;
    std::vector<std::string> paths;
    if (const char* env = getenv("KV_OVERLAY_FONT"); env && *env) paths.push_back(env);
    for (const char* c : kFontCandidates) paths.push_back(c);
    for (const std::string& p : paths) {
      if (!plat::FileExists(p)) continue;
      // Index 0 takes the first face, which matters for .ttc files since they can hold several.
      if (FT_New_Face(font->lib, p.c_str(), 0, &font->face) == 0) {
        font->path = p;
        break;
      }
      font->face = nullptr;
    }
    return font;
  }();
  return *f;
}

// A copy of one rendered glyph, needed because FreeType reuses the face's single glyph slot for
// the next character.
struct Glyph {
  int left, top, width, rows, pitch, advance;
  std::vector<uint8_t> coverage;
};

}  // namespace

std::string OverlayFontPath() {
  Font& f = F();
  std::lock_guard<std::mutex> g(f.mu);
  return f.path;
}

bool DrawOverlayText(uint8_t* bgrx, int width, int height, const std::wstring& text, int pixelHeight, int weight,
                     DWORD colour, int position) {
  Font& f = F();
  std::lock_guard<std::mutex> g(f.mu);
  if (!f.face) return false;
  // Nothing to draw counts as success, but only after the font check: without a font even empty
  // text returns false.
  if (text.empty() || width <= 0 || height <= 0 || pixelHeight <= 0) return true;
  FT_Set_Pixel_Sizes(f.face, 0, static_cast<FT_UInt>(std::min(pixelHeight, 512)));
  std::vector<Glyph> glyphs;
  int penWidth = 0;
  for (wchar_t c : text) {
    // A character that cannot be loaded or rendered is left out and adds no width.
    if (FT_Load_Char(f.face, static_cast<FT_ULong>(c), FT_LOAD_DEFAULT) != 0) continue;
    if (weight >= 700 && f.face->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
      FT_Outline_Embolden(&f.face->glyph->outline, pixelHeight * 2);  // 26.6: about 1/32 of the height
    if (FT_Render_Glyph(f.face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_GlyphSlot s = f.face->glyph;
    Glyph gl;
    gl.left = s->bitmap_left;
    gl.top = s->bitmap_top;
    gl.width = static_cast<int>(s->bitmap.width);
    gl.rows = static_cast<int>(s->bitmap.rows);
    gl.pitch = s->bitmap.pitch;
    gl.advance = static_cast<int>(s->advance.x >> 6);
    const int absPitch = gl.pitch < 0 ? -gl.pitch : gl.pitch;
    gl.coverage.resize(static_cast<size_t>(absPitch) * gl.rows);
    for (int r = 0; r < gl.rows; ++r) {
      // Rows are stored top first. With a negative pitch the buffer starts at the bottom row, so
      // the rows are read in reverse.
      const uint8_t* row = s->bitmap.buffer + (gl.pitch >= 0 ? r * gl.pitch : (gl.rows - 1 - r) * absPitch);
      std::copy(row, row + absPitch, gl.coverage.begin() + static_cast<size_t>(r) * absPitch);
    }
    gl.pitch = absPitch;
    penWidth += gl.advance;
    glyphs.push_back(std::move(gl));
  }
  const int ascender = static_cast<int>(f.face->size->metrics.ascender >> 6);
  const int lineHeight = static_cast<int>(f.face->size->metrics.height >> 6);
  int x = 4, baseline = 4 + ascender;
  if (position == 5) {
    // With width 384 and 100 pixels of text, x is 142.
    x = (width - penWidth) / 2;
    baseline = (height - lineHeight) / 2 + ascender;
  }
  const uint8_t cr = colour & 0xFF, cg = (colour >> 8) & 0xFF, cb = (colour >> 16) & 0xFF;
  for (const Glyph& gl : glyphs) {
    for (int r = 0; r < gl.rows; ++r) {
      // y grows downwards while top counts upwards from the baseline, hence the subtraction.
      // Pixels outside the surface are clipped one by one.
      const int y = baseline - gl.top + r;
      if (y < 0 || y >= height) continue;
      for (int c = 0; c < gl.width; ++c) {
        const int px = x + gl.left + c;
        if (px < 0 || px >= width) continue;
        const unsigned a = gl.coverage[static_cast<size_t>(r) * gl.pitch + c];
        if (!a) continue;
        uint8_t* p = bgrx + (static_cast<size_t>(y) * width + px) * 4;
        // Coverage 255 gives the pure colour; 128 over black turns 255 into 128. The fourth byte
        // is left as it was.
        p[0] = static_cast<uint8_t>((cb * a + p[0] * (255 - a)) / 255);
        p[1] = static_cast<uint8_t>((cg * a + p[1] * (255 - a)) / 255);
        p[2] = static_cast<uint8_t>((cr * a + p[2] * (255 - a)) / 255);
      }
    }
    x += gl.advance;
  }
  return true;
}

}  // namespace pelidor
