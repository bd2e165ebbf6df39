/*
 * Turns one record of fixed-size UTF-16 fields into a single-page PDF through libHaru and saves
 * it. The export calls CreateAlarmReport, which holds a process-wide lock while it creates the
 * document, has DrawReport lay out the page through ReportPage, and saves. Library errors, failed
 * statuses and null handles all end in one PdfErrorContext, whose flag stays set, so drawing code
 * may ignore single results and ask once at the end. Setup has to succeed before other drawing,
 * since it supplies the page, its size and the font.
 */
#include "imaging/AlarmPDF.h"

#include <hpdf.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "imaging/ImagingText.h"
#include "kvtool/StrUtil.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace {

// Error state of one report, handed to the library's error handler.
struct PdfErrorContext {
  bool failed = false;
};

// Held from before HPDF_New until the document is freed, because the locals of CreateAlarmReport
// unwind in reverse order.
std::mutex g_reportMutex;

// A file path of the report: "\" separators become "/", UTF-8 for the file system.
std::string ReportPath(const std::wstring& path) { return StrUtil::ts2s(plat::FixSeparators(path)); }

// Frees the document on every way out, exceptions included. It is declared after the error
// context, so the document goes first and its handler never holds a dangling pointer.
struct DocGuard {
  HPDF_Doc pdf;
  ~DocGuard() { HPDF_Free(pdf); }
};

// Records the first failure of a report and prints its one line.
void RecordError(PdfErrorContext* ctx, HPDF_STATUS errorNo, HPDF_STATUS detailNo) {
  // One failure can arrive twice, from the library's handler and then from Check with the returned
  // status; the flag keeps it to one printed line.
  if (!ctx || ctx->failed) return;
  ctx->failed = true;
  std::printf("ERROR: error_no=%04X, detail_no=%u\n", static_cast<unsigned>(errorNo), static_cast<unsigned>(detailNo));
  std::fflush(stdout);
}

// A UTF-16 field up to its first zero unit, never beyond its size.
template <size_t N>
std::wstring Field(const char16_t (&text)[N]) {
  // A 260-unit field with no zero yields all 260 units, and one that starts with zero yields an
  // empty string.
  size_t n = 0;
  while (n < N && text[n] != 0) ++n;
  return plat::Utf16ToWide(text, n);
}

// Text for the "GBK-EUC-H" encoding.
std::string PdfText(const std::wstring& text) {
  std::unique_ptr<char[]> narrow(WideToAnsi(text.c_str(), AnsiUse::Text));
  // A null from WideToAnsi becomes an empty text, so the drawing calls still get a valid pointer.
  return narrow ? std::string(narrow.get()) : std::string();
}

// The page and its drawing state. Every call is checked; after the first
// failure nothing more is drawn.
class ReportPage {
 public:
  ReportPage(HPDF_Doc pdf, PdfErrorContext* ctx) : pdf_(pdf), ctx_(ctx) {}

  bool Ok() const { return !ctx_->failed; }

  // Returns the state of the whole report, not of this call: HPDF_OK after an earlier failure
  // still gives false.
  bool Check(HPDF_STATUS status) {
    if (status != HPDF_OK) RecordError(ctx_, status, HPDF_GetErrorDetail(pdf_));
    return Ok();
  }
  // A call that gives a handle: null is a failure.
  template <typename T>
  T CheckHandle(T handle) {
    // A null handle may come with no error set in the document; HPDF_INVALID_OBJECT then stands
    // in, so the failure is still recorded with a nonzero code.
    if (!handle) RecordError(ctx_, HPDF_GetError(pdf_) ? HPDF_GetError(pdf_) : HPDF_INVALID_OBJECT,
                             HPDF_GetErrorDetail(pdf_));
    return Ok() ? handle : nullptr;
  }
  // A call without status: the document's error state tells.
  bool CheckDoc() {
    HPDF_STATUS status = HPDF_GetError(pdf_);
    return Check(status);
  }

  bool Setup() {
    if (!Check(HPDF_SetCompressionMode(pdf_, HPDF_COMP_ALL))) return false;
    page_ = CheckHandle(HPDF_AddPage(pdf_));
    if (!page_) return false;
    if (!Check(HPDF_Page_SetWidth(page_, 400)) || !Check(HPDF_Page_SetHeight(page_, 500))) return false;
    W_ = HPDF_Page_GetWidth(page_);
    H_ = HPDF_Page_GetHeight(page_);
    if (!CheckDoc()) return false;
    // The Simplified Chinese fonts and encodings must be registered before HPDF_GetFont can find
    // "SimSun" with "GBK-EUC-H".
    if (!Check(HPDF_UseCNSFonts(pdf_)) || !Check(HPDF_UseCNSEncodings(pdf_))) return false;
    font_ = CheckHandle(HPDF_GetFont(pdf_, "SimSun", "GBK-EUC-H"));
    return font_ != nullptr;
  }

  double W() const { return W_; }
  double H() const { return H_; }

  bool FontSize(double size) { return Ok() && Check(HPDF_Page_SetFontAndSize(page_, font_, Real(size))); }

  // Centres on the page width of 400 set in Setup: a text 120 wide starts at x = 140. FontSize
  // must come first, as the width is measured with the page's current font.
  bool Title(const std::string& text, double y) {
    if (!Ok()) return false;
    HPDF_REAL width = HPDF_Page_TextWidth(page_, text.c_str());
    if (!CheckDoc()) return false;
    return Check(HPDF_Page_BeginText(page_)) && Check(HPDF_Page_TextOut(page_, Real((400 - width) / 2), Real(y), text.c_str())) &&
           Check(HPDF_Page_EndText(page_));
  }

  // A text object of its own: moved to (x, y) and shown as the next line,
  // so its baseline lies `leading` below y.
  bool Text(double x, double y, const std::string& text, double leading = 0) {
    return Ok() && Check(HPDF_Page_BeginText(page_)) && Check(HPDF_Page_SetTextLeading(page_, Real(leading))) &&
           Check(HPDF_Page_MoveTextPos(page_, Real(x), Real(y))) &&
           Check(HPDF_Page_ShowTextNextLine(page_, text.c_str())) && Check(HPDF_Page_EndText(page_));
  }

  // Width and grey level stay in the page's graphics state, so one call serves all later lines.
  bool StrokeStyle() {
    return Ok() && Check(HPDF_Page_SetLineWidth(page_, 0.5f)) && Check(HPDF_Page_SetGrayStroke(page_, 0.5f));
  }

  bool Line(double x1, double y1, double x2, double y2) {
    return Ok() && Check(HPDF_Page_MoveTo(page_, Real(x1), Real(y1))) &&
           Check(HPDF_Page_LineTo(page_, Real(x2), Real(y2))) && Check(HPDF_Page_Stroke(page_));
  }
  bool HLine(double y) { return Line(20, y, W_ - 20, y); }
  bool VLine(double x, double yTop, double yBottom) { return Line(x, yTop, x, yBottom); }

  // Draws a JPEG picture into its cell (cellWidth x 92, bottom at H - 261).
  // A missing file is skipped unless `required`; an unreadable one fails.
  bool Picture(const std::string& path, double cellLeft, bool required) {
    if (!Ok()) return false;
    // Probing first tells a missing file from a bad one; letting the library open a missing file
    // would set the error flag and fail the report even for an optional picture.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return !required;
    std::fclose(f);
    HPDF_Image image = CheckHandle(HPDF_LoadJpegImageFromFile(pdf_, path.c_str()));
    if (!image) return false;
    HPDF_UINT w = HPDF_Image_GetWidth(image);
    HPDF_UINT h = HPDF_Image_GetHeight(image);
    if (!CheckDoc()) return false;
    // A zero width would make the ratio below a division by zero.
    if (w == 0 || h == 0) {
      RecordError(ctx_, HPDF_INVALID_JPEG_DATA, 0);
      return false;
    }
    const double cell = (W_ - 40) / 2;
    const double bottom = H_ - 261;
    const double r = static_cast<double>(h) / w;
    double x, y, dw, dh;
    // Both tests amount to r < 1, a picture wider than high. With W_ = 400 the cell is 180 wide,
    // so 640 x 480 gives r = 0.75 and a 135 x 69 drawing, 22.5 from the cell's left and 11.5 above
    // its bottom.
    if (cell * r < cell && 92 * r < 92) {
      dw = cell * r;
      dh = 92 * r;
      x = cellLeft + (cell - cell * r) / 2;
      y = bottom + (92 - 92 * r) / 2;
    } else {
      dw = cell * r / 2;
      dh = 46 * r;
      x = cellLeft + 2;
      y = bottom;
    }
    return Check(HPDF_Page_DrawImage(page_, image, Real(x), Real(y), Real(dw), Real(dh)));
  }

 private:
  static HPDF_REAL Real(double v) { return static_cast<HPDF_REAL>(v); }

  HPDF_Doc pdf_;
  PdfErrorContext* ctx_;
  HPDF_Page page_ = nullptr;
  HPDF_Font font_ = nullptr;
  double W_ = 0;
  double H_ = 0;
};

// Draws the whole page; false on the first failure.
bool DrawReport(ReportPage& p, const AlarmReportInfo& info) {
  auto T = [](const wchar_t* text) { return PdfText(text); };
  auto V = [](const auto& field) { return PdfText(Field(field)); };
  if (!p.Setup()) return false;
  const double W = p.W(), H = p.H();
  // PDF coordinates start at the bottom left, so H - n lies n below the top edge. For W = 400: x0
  // = 40, c = 60, m = 200 and R = 380.
  const double x0 = (W - 40) / 18 + 20;
  const double c = (W - 40) / 6;
  const double m = (W - 40) / 2 + 20;
  const double R = W - 20;

  if (!p.FontSize(8) || !p.Title(T(L"电气设备红外检测报告"), H - 50)) return false;
  if (!p.FontSize(6)) return false;

  // Header.
  p.Text(x0, H - 65, T(L"检测条件:"));
  p.Text(x0 + 30, H - 65, V(info.testConditions));
  p.StrokeStyle();
  p.HLine(H - 69);
  p.Text(x0, H - 77, T(L"单位"));
  p.Text(x0 + 50, H - 77, V(info.unitName));
  p.Text(m, H - 77, T(L"仪器编号"));
  p.Text(m + 50, H - 77, V(info.instrumentNumber));
  p.HLine(H - 81);
  for (double x : {20.0, 20 + c, R}) p.VLine(x, H - 69, H - 81);

  // Table of particulars.
  const std::string rows[4][6] = {
      {T(L"设备名称"), V(info.deviceName), T(L"运行地点"), V(info.operatingSite), T(L"设备型号"), V(info.deviceModel)},
      {T(L"测试仪器"), V(info.testInstrument), T(L"图像编号"), V(info.imageNumber), T(L"辐射系数"), V(info.emissivity)},
      {T(L"负荷电流"), V(info.loadCurrent), T(L"额定电流"), V(info.ratedCurrent), T(L"测试距离"), V(info.testDistance)},
      {T(L"气象"), PdfText(L"环温:" + Field(info.ambientTemperature)), T(L"湿度:"), V(info.humidity), T(L"风速:"),
       V(info.windSpeed)},
  };
  const double columns[6] = {x0, c + x0 - 10, 2 * c + x0, 2 * c + x0 + 50, 4 * c + x0, 4 * c + x0 + 50};
  // Rows are 12 apart with the rule 4 below the baseline: the last row, i = 3, has its text at H -
  // 125 and its rule at H - 129, where the column lines end.
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 6; ++j) p.Text(columns[j], H - 89 - 12 * i, rows[i][j]);
    p.HLine(H - 93 - 12 * i);
  }
  for (int j = 0; j <= 6; ++j) p.VLine(20 + j * c, H - 81, H - 129);

  // Test time.
  p.Text(x0, H - 137, T(L"测试时间"));
  p.Text(m, H - 137, V(info.testTime));
  for (double x : {20.0, 20 + c, R}) p.VLine(x, H - 129, H - 141);
  p.HLine(H - 141);

  // Pictures.
  p.Text(x0, H - 157, T(L"图像分析"));
  p.HLine(H - 161);
  p.Text(x0, H - 169, T(L"红外图像"));
  p.Text(m + 20, H - 169, T(L"可见光图像"));
  p.HLine(H - 261);
  for (double x : {20.0, m, R}) p.VLine(x, H - 161, H - 261);
  std::string irPath = ReportPath(Field(info.irImageFolder) + Field(info.irImageName) + L".jpg");
  std::string visiblePath = ReportPath(Field(info.visibleImageFolder) + Field(info.visibleImageName) + L".jpg");
  // Stops here if the infrared picture is missing or either picture is unreadable, so no file is
  // saved.
  if (!p.Picture(irPath, 20, true) || !p.Picture(visiblePath, m, false)) return false;

  // Text blocks: heading and text, then the box.
  struct Block {
    // Each box starts 4 below its heading's baseline, and the text sits 11 below the box top.
    const wchar_t* heading;
    std::wstring text;
    double headingY, textY, boxTop, boxBottom;
  };
  const Block blocks[3] = {
      {L"诊断分析和缺陷性质", Field(info.diagnosis), H - 277, H - 292, H - 281, H - 311},
      {L"处理意见", Field(info.handlingAdvice), H - 327, H - 342, H - 331, H - 351},
      {L"备注", Field(info.remarks), H - 359, H - 374, H - 363, H - 383},
  };
  for (const Block& b : blocks) {
    p.Text(x0, b.headingY, T(b.heading));
    p.Text(x0, b.textY, PdfText(b.text));
    p.HLine(b.boxTop);
    p.HLine(b.boxBottom);
    p.VLine(20, b.boxTop, b.boxBottom);
    p.VLine(R, b.boxTop, b.boxBottom);
  }

  // Signature line.
  p.Text(x0, H - 391, T(L"检测人员:"), 16);
  p.Text(x0 + 30, H - 391, V(info.inspector), 16);
  p.Text(m, H - 391, T(L"审核:"), 16);
  p.Text(m + 17, H - 391, V(info.reviewer), 16);
  // Covers the unchecked Text and line calls above, since any failure among them left the flag
  // set.
  return p.Ok();
}

}  // namespace

// Returns normally, so the failing library call goes on to report its own status or null handle to
// ReportPage.
void OnPdfError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* userData) {
  RecordError(static_cast<PdfErrorContext*>(userData), errorNo, detailNo);
}

bool CreateAlarmReport(const wchar_t* folder, const AlarmReportInfo* info) {
  if (!folder || !info) return true;
  const std::string outPath = ReportPath(std::wstring(folder) + Field(info->reportName) + L".pdf");

  std::lock_guard<std::mutex> lock(g_reportMutex);
  PdfErrorContext ctx;
  HPDF_Doc pdf = HPDF_New(OnPdfError, &ctx);
  if (!pdf) {
    std::printf("error: cannot create PdfDoc object\n");
    std::fflush(stdout);
    return true;
  }
  DocGuard guard{pdf};
  ReportPage page(pdf, &ctx);
  if (!DrawReport(page, *info)) return true;
  if (!page.Check(HPDF_SaveToFile(pdf, outPath.c_str()))) {
    // A failed save can leave a partial file. Failures before the save never touch this path, so
    // an earlier report of that name survives them.
    std::remove(outPath.c_str());
    return true;
  }
  return false;
}

// Maps true, meaning not written, to -1, and turns exceptions such as a failed allocation into -1
// too, so none reaches the host from the body.
KV_API int AlarmPDF(const wchar_t* folder, AlarmReportInfo info, AlarmReportItem* items, int itemCount) {
  try {
    return CreateAlarmReport(folder, &info) ? -1 : 0;
  } catch (...) {
    return -1;
  }
}
