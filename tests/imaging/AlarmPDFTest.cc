/*
 * Runs AlarmPDF on a filled-in report record and checks the PDF it leaves on disk. The fixture
 * gives each test its own scratch folder with an infrared and a visible picture, plus a record
 * pointing at them; a test alters the record, makes the report and inspects the file. What a
 * reader would see is checked through the Poppler command line tools, which must be on the path or
 * those checks fail. Exact strings and coordinates are checked by inflating the content streams
 * and searching the drawing operators.
 */
#include "imaging/AlarmPDF.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "platform/Text.h"
#include "tests/imaging/ImagingTestUtil.h"

namespace {

// Cuts text longer than the field to N units and adds a terminator only if there is room, so text
// of N or more units leaves the field unterminated. Units after the terminator keep their old
// values.
template <size_t N>
void Set(char16_t (&field)[N], const std::wstring& text) {
  std::u16string u = plat::WideToUtf16(text);
  size_t n = std::min(u.size(), N);
  std::copy(u.begin(), u.begin() + n, field);
  if (n < N) field[n] = 0;
}

// Output of a command with fixed arguments.
std::string RunTool(const std::string& cmd) {
  std::string out;
  // pclose as the deleter ends the pipe on each return path. The exit status is dropped and a
  // failed popen gives an empty string; callers add 2>&1 so that a tool's complaint ends up in the
  // compared text.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// The reader maps the font's one-byte codes to full-width forms; fold them
// back to ASCII for comparing.
std::string FoldFullWidth(const std::string& utf8) {
  std::wstring w = plat::Utf8ToWide(utf8);
  // Works on wide characters because a full-width form takes three bytes in UTF-8. For example
  // U+FF21 minus 0xFEE0 is 0x41, "A"; Chinese characters lie outside the range and stay as they
  // are.
  for (wchar_t& c : w)
    if (c >= 0xFF01 && c <= 0xFF5E) c = static_cast<wchar_t>(c - 0xFEE0);
  return plat::WideToUtf8(w);
}

// The bytes of every Flate stream of a PDF file, one after another.
std::string InflatedStreams(const std::string& pdf) {
  std::ifstream in(pdf, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  size_t at = 0;
  while ((at = data.find("stream", at)) != std::string::npos) {
    // 6 is the length of "stream". The data begins after the line break that must follow the
    // keyword; a match without one is no stream start and the search moves on.
    size_t begin = at + 6;
    if (data.compare(begin, 2, "\r\n") == 0) begin += 2;
    else if (begin < data.size() && data[begin] == '\n') begin += 1;
    else { at = begin; continue; }
    size_t end = data.find("endstream", begin);
    if (end == std::string::npos) break;
    // Zeroed fields make zlib use its own allocator and start with no input.
    z_stream z{};
    if (inflateInit(&z) == Z_OK) {
      z.next_in = reinterpret_cast<Bytef*>(&data[begin]);
      z.avail_in = static_cast<uInt>(end - begin);
      char buf[16384];
      int rc;
      // Ends on any result but Z_OK: the end of the stream, used-up input, or data that is not
      // Flate. An embedded JPEG fails at the zlib header check and so adds no bytes.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Appended before rc is tested, since the last block arrives together with Z_STREAM_END.
        out.append(buf, sizeof buf - z.avail_out);
      } while (rc == Z_OK);
      inflateEnd(&z);
    }
    // Skips all 9 characters of "endstream"; otherwise the "stream" inside it would be taken for
    // the start of another one.
    at = end + 9;
  }
  return out;
}

// Page text in content-stream order.
std::string PdfText(const std::string& pdf) { return FoldFullWidth(RunTool("pdftotext -raw '" + pdf + "' - 2>&1")); }

// Whitespace-separated fields of each line.
std::vector<std::vector<std::string>> Fields(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    std::string w;
    while (words >> w) f.push_back(w);
    // A blank line is kept as an empty entry, so indexes still match line numbers, which ImageRows
    // relies on to skip the heading.
    lines.push_back(f);
  }
  return lines;
}

// The picture rows of "pdfimages -list": {width, height, color, comp, bpc, enc}.
std::vector<std::vector<std::string>> ImageRows(const std::string& pdf) {
  std::vector<std::vector<std::string>> rows;
  auto lines = Fields(RunTool("pdfimages -list '" + pdf + "' 2>&1"));
  // The first two lines are the column titles and a rule. Columns 3 to 8 are kept, after page,
  // number and type; the size check keeps the iterators in range and drops short lines such as
  // messages.
  for (size_t k = 2; k < lines.size(); ++k)
    if (lines[k].size() >= 9) rows.push_back({lines[k].begin() + 3, lines[k].begin() + 9});
  return rows;
}

// "ERROR: error_no=%04X, detail_no=%u\n" with the given error number, or
// any when `errorNo` is empty.
bool IsErrorLine(const std::string& printed, const std::string& errorNo) {
  const std::string head = "ERROR: error_no=";
  if (printed.compare(0, head.size(), head) != 0 || printed.size() < head.size() + 4) return false;
  // Exactly four upper-case hex digits are taken. A longer number fails below, because the rest
  // would not begin with the comma.
  std::string no = printed.substr(head.size(), 4);
  if (no.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  if (!errorNo.empty() && no != errorNo) return false;
  std::string rest = printed.substr(head.size() + 4);
  const std::string mid = ", detail_no=";
  if (rest.compare(0, mid.size(), mid) != 0) return false;
  std::string detail = rest.substr(mid.size());
  // At least one digit and the closing newline, and nothing else, so a second printed line fails
  // too. "ERROR: error_no=1017, detail_no=0\n" leaves "0\n" here and passes.
  return detail.size() >= 2 && detail.back() == '\n' &&
         detail.substr(0, detail.size() - 1).find_first_not_of("0123456789") == std::string::npos;
}

// A JPEG copy whose frame header says 0 x 0 pixels.
void WriteZeroSizeJpeg(const std::string& path) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", TexturedPicture(16, 16, 2), bytes);
  // FF C0 marks a baseline frame header: marker (2 bytes), length (2), precision (1), then height
  // and width (2 each). Bytes k+5 to k+8 are therefore the size, and the loop bound keeps k+8
  // inside the buffer.
  for (size_t k = 0; k + 8 < bytes.size(); ++k) {
    if (bytes[k] == 0xFF && bytes[k + 1] == 0xC0) {
      std::fill(bytes.begin() + k + 5, bytes.begin() + k + 9, 0);
      break;
    }
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Each test gets a new fixture object, so files and record changes never carry over from one test
// to another.
class AlarmPDFTest : public testing::Test {
 protected:
  // May run more than once in a test: existing folders are accepted, the pictures are written
  // again and the record is replaced by a new one.
  void SetUp() override {
    info_ = std::make_unique<AlarmReportInfo>();
    std::memset(info_.get(), 0, sizeof(AlarmReportInfo));
    std::filesystem::create_directory(dir_.file("ir"));
    std::filesystem::create_directory(dir_.file("vis"));
    cv::Mat ir;
    // Three channels make the infrared JPEG a colour one while the visible picture stays gray, so
    // the image listing can tell them apart.
    cv::cvtColor(TexturedPicture(640, 480, 3), ir, cv::COLOR_GRAY2BGR);
    ASSERT_TRUE(cv::imwrite(dir_.file("ir/IR1.jpg"), ir));
    ASSERT_TRUE(cv::imwrite(dir_.file("vis/V1.jpg"), TexturedPicture(300, 300, 4)));
    AlarmReportInfo& i = *info_;
    Set(i.reportName, L"R1");
    Set(i.irImageFolder, dir_.wfile("ir") + L"/");
    // The picture names go without ".jpg", although the files are saved with it.
    Set(i.irImageName, L"IR1");
    Set(i.visibleImageFolder, dir_.wfile("vis") + L"/");
    Set(i.visibleImageName, L"V1");
    Set(i.testConditions, L"晴 tc");
    Set(i.unitName, L"unit-u");
    Set(i.instrumentNumber, L"inst-9");
    Set(i.deviceName, L"dev-name");
    Set(i.operatingSite, L"site-s");
    Set(i.deviceModel, L"model-m");
    Set(i.testInstrument, L"instr-t");
    Set(i.imageNumber, L"img-7");
    Set(i.emissivity, L"0.95");
    Set(i.loadCurrent, L"120A");
    Set(i.ratedCurrent, L"630A");
    Set(i.testDistance, L"5m");
    Set(i.ambientTemperature, L"25C");
    Set(i.humidity, L"60%");
    Set(i.windSpeed, L"2ms");
    Set(i.testTime, L"2026-12-18");
    Set(i.diagnosis, L"接头过热 diag");
    Set(i.handlingAdvice, L"advice-a");
    Set(i.remarks, L"remark-r");
    Set(i.inspector, L"张三");
    Set(i.reviewer, L"rev-v");
  }

  // Runs the report; returns its result and what it printed.
  int Report(const std::wstring& folder, std::string* out = nullptr) {
    // The capture takes the whole process's stdout and cannot be nested, so Report must not run on
    // several threads at once.
    testing::internal::CaptureStdout();
    int rc = AlarmPDF(folder.c_str(), *info_, nullptr, 0);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return rc;
  }

  std::vector<std::string> PdfFiles() const {
    std::vector<std::string> files;
    // Subfolders are searched as well, so a report written beside the source pictures is found
    // too.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    return files;
  }

  TempDir dir_;
  std::unique_ptr<AlarmReportInfo> info_;
};

TEST_F(AlarmPDFTest, WritesTheReportThatAReaderShows) {
  std::string printed;
  ASSERT_EQ(Report(dir_.wpath() + L"/", &printed), 0);
  EXPECT_EQ(printed, "");
  const std::string pdf = dir_.file("R1.pdf");
  ASSERT_TRUE(std::filesystem::exists(pdf));
  EXPECT_EQ(PdfFiles().size(), 1u);

  auto meta = Fields(RunTool("pdfinfo '" + pdf + "' 2>&1"));
  // Lines are compared as word lists, so the tool's column padding does not matter.
  auto has = [&](const std::vector<std::string>& want) { return std::find(meta.begin(), meta.end(), want) != meta.end(); };
  EXPECT_TRUE(has({"Pages:", "1"}));
  EXPECT_TRUE(has({"Page", "size:", "400", "x", "500", "pts"}));

  // Texts in the order they are drawn.
  std::string text = PdfText(pdf);
  const char* order[] = {"电气设备红外检测报告", "检测条件:", "晴 tc", "单位", "unit-u", "仪器编号", "inst-9",
                         "设备名称", "dev-name", "运行地点", "site-s", "设备型号", "model-m",
                         "测试仪器", "instr-t", "图像编号", "img-7", "辐射系数", "0.95",
                         "负荷电流", "120A", "额定电流", "630A", "测试距离", "5m",
                         "气象", "环温:25C", "湿度:", "60%", "风速:", "2ms",
                         "测试时间", "2026-12-18", "图像分析", "红外图像", "可见光图像",
                         "诊断分析和缺陷性质", "接头过热 diag", "处理意见", "advice-a", "备注", "remark-r",
                         "检测人员:", "张三", "审核:", "rev-v"};
  // Each search starts after the previous match, which checks the order as well as the presence.
  // Offsets and strlen both count UTF-8 bytes.
  size_t at = 0;
  for (const char* t : order) {
    size_t found = text.find(t, at);
    ASSERT_NE(found, std::string::npos) << "\"" << t << "\" after offset " << at << " in:\n" << text;
    at = found + std::strlen(t);
  }

  // Both pictures embedded as JPEG at their own size.
  std::vector<std::vector<std::string>> want = {{"640", "480", "rgb", "3", "8", "jpeg"},
                                                {"300", "300", "gray", "1", "8", "jpeg"}};
  EXPECT_EQ(ImageRows(pdf), want);

  // The page renders to a picture with drawn content.
  const std::string png = dir_.file("page");
  // At 72 dpi one point is one pixel, so the 400 x 500 point page gives a 400 x 500 picture. With
  // -singlefile the tool adds ".png" but no page number.
  RunTool("pdftoppm -r 72 -png -singlefile '" + pdf + "' '" + png + "' 2>&1");
  cv::Mat page = cv::imread(png + ".png", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.cols, 400);
  EXPECT_EQ(page.rows, 500);
  // The comparison gives a mask of dark pixels; 2000 is one percent of the page's 200000.
  EXPECT_GT(cv::countNonZero(page < 200), 2000) << "rules, texts and pictures are drawn";
}

TEST_F(AlarmPDFTest, FolderIsJoinedToTheNameWithoutASeparator) {
  // The folder text is a plain prefix: "pre_" and "R1" become "pre_R1.pdf".
  ASSERT_EQ(Report(dir_.wpath() + L"/pre_"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("pre_R1.pdf")));
  // Backslashes and non-ASCII names (UTF-8 on disk).
  std::filesystem::create_directory(dir_.file("报告"));
  Set(info_->reportName, L"检测1");
  // The file is expected inside the subfolder, so the backslashes have to act as separators rather
  // than become part of a file name.
  std::wstring folder = dir_.wpath() + L"\\报告\\";
  ASSERT_EQ(Report(folder), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("报告/检测1.pdf")));
}

TEST_F(AlarmPDFTest, PicturesAndFoldersThatFail) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get the record and folder
    // as arguments.
    void (*prepare)(AlarmReportInfo&, const TempDir&);
    std::wstring folder;
    int rc;
    const char* printed;  // "" nothing, else the ERROR line's number ("*" any)
    // Checked only for cases that return 0.
    int images;
  } cases[] = {
      {"missing visible picture leaves its cell empty",
       [](AlarmReportInfo& i, const TempDir&) { Set(i.visibleImageName, L"nope"); }, L"", 0, "", 1},
      {"missing infrared picture",
       [](AlarmReportInfo& i, const TempDir&) { Set(i.irImageName, L"nope"); }, L"", -1, "", 0},
      {"empty infrared file",
       [](AlarmReportInfo& i, const TempDir& d) { std::ofstream(d.file("ir/empty.jpg")); Set(i.irImageName, L"empty"); },
       L"", -1, "*", 0},
      {"infrared picture of 0 x 0 pixels",
       [](AlarmReportInfo& i, const TempDir& d) { WriteZeroSizeJpeg(d.file("ir/zero.jpg")); Set(i.irImageName, L"zero"); },
       L"", -1, "*", 0},
      {"visible picture that is no JPEG",
       [](AlarmReportInfo& i, const TempDir& d) {
         // imwrite picks the format from the extension, so the PNG is written under its own name
         // and then renamed to pass as a JPEG.
         cv::imwrite(d.file("vis/png.png"), TexturedPicture(20, 20, 1));
         std::filesystem::rename(d.file("vis/png.png"), d.file("vis/png.jpg"));
         Set(i.visibleImageName, L"png");
       },
       L"", -1, "*", 0},
      {"missing report folder", [](AlarmReportInfo&, const TempDir&) {}, L"/missing/", -1,
       "1017", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the record that the previous case changed. Files added by earlier cases stay, so
    // each case uses a picture name of its own.
    SetUp();
    c.prepare(*info_, dir_);
    std::string printed;
    EXPECT_EQ(Report(dir_.wpath() + c.folder + L"/", &printed), c.rc);
    if (*c.printed == 0) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_TRUE(IsErrorLine(printed, std::string(c.printed) == "*" ? "" : c.printed)) << printed;
    }
    std::vector<std::string> files = PdfFiles();
    if (c.rc != 0) {
      EXPECT_TRUE(files.empty()) << "nothing is left behind";
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ImageRows(files[0]).size(), static_cast<size_t>(c.images));
    // Otherwise the next case would count this report as its own.
    std::filesystem::remove(files[0]);
  }
}

TEST_F(AlarmPDFTest, FullFieldsAreReadOnlyUpToTheirSize) {
  // testTime and reviewer (the last field) fill their whole size; a longer
  // read would run into "NEXT" or past the record.
  std::fill(std::begin(info_->testTime), std::end(info_->testTime), u'T');
  Set(info_->diagnosis, L"NEXT");
  std::fill(std::begin(info_->reviewer), std::end(info_->reviewer), u'V');
  ASSERT_EQ(Report(dir_.wpath() + L"/"), 0);
  // The text runs off the page, so it is looked for in the page's content
  // stream, where libharu writes each string as <hex>.
  std::string content = InflatedStreams(dir_.file("R1.pdf"));
  // Gives the whole string with its brackets, so one character too many or too few breaks the
  // match: 260 times 'T' is "<", 520 digits of repeated 54, then ">".
  auto hex = [](char c, int n) {
    std::string h;
    for (int k = 0; k < n; ++k) h += plat::Format("%02X", static_cast<unsigned char>(c));
    return "<" + h + ">";
  };
  EXPECT_NE(content.find(hex('T', 260) + " '"), std::string::npos);
  EXPECT_NE(content.find("<4E455854> '"), std::string::npos);
  EXPECT_NE(content.find(hex('V', 260) + " '"), std::string::npos);
}

TEST_F(AlarmPDFTest, ConcurrentReportsAreAllWritten) {
  std::vector<std::thread> threads;
  // -2 differs from the 0 and -1 that the tests expect of AlarmPDF, so a slot no thread wrote
  // stands out.
  std::vector<int> results(4, -2);
  std::vector<std::unique_ptr<AlarmReportInfo>> infos;
  for (int k = 0; k < 4; ++k) {
    // Each thread reads its own record, while the source pictures and the output folder are
    // shared. All records are ready before the first thread starts, so the vector does not grow
    // under a reader.
    infos.push_back(std::make_unique<AlarmReportInfo>(*info_));
    Set(infos[k]->reportName, L"C" + std::to_wstring(k));
  }
  const std::wstring folder = dir_.wpath() + L"/";
  // AlarmPDF is called directly because of Report's stdout capture. k is copied since the loop
  // changes it; each thread writes only its own element, so no lock is needed, and the joins come
  // before the results are read.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] { results[k] = AlarmPDF(folder.c_str(), *infos[k], nullptr, 0); });
  for (auto& t : threads) t.join();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(results[k], 0);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("C" + std::to_string(k) + ".pdf")));
  }
}

// Text positions ("x y Td") and picture placements ("w 0 0 h x y cm") of
// the page's content stream, in drawing order.
void Placements(const std::string& content, std::vector<std::string>* texts, std::vector<std::string>* pictures) {
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    // Needs something in front of the operator, so a bare " Td" does not count.
    auto ends = [&line](const std::string& tail) {
      return line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Drops the three characters of the operator: "160 450 Td" is stored as "160 450". Only an
    // operator that ends its line is seen.
    if (ends(" Td")) texts->push_back(line.substr(0, line.size() - 3));
    if (ends(" cm")) pictures->push_back(line.substr(0, line.size() - 3));
  }
}

TEST_F(AlarmPDFTest, TextsAndPicturesArePlacedOnTheLayout) {
  // Baselines of the 400 x 500 page; the signature line is moved to 109 with
  // a leading of 16.
  const std::vector<std::string> texts = {
      "160 450",                                                       // title, centred
      "40 435", "70 435", "40 423", "90 423", "200 423", "250 423",    // header
      "40 411", "90 411", "160 411", "210 411", "280 411", "330 411",  // table rows 0 to 3
      "40 399", "90 399", "160 399", "210 399", "280 399", "330 399",
      "40 387", "90 387", "160 387", "210 387", "280 387", "330 387",
      "40 375", "90 375", "160 375", "210 375", "280 375", "330 375",
      "40 363", "200 363",                                             // test time
      "40 343", "40 331", "220 331",                                   // picture labels
      "40 223", "40 208", "40 173", "40 158", "40 141", "40 126",      // text blocks
      "40 109", "70 109", "200 109", "217 109"};                       // signature
  struct Case {
    int irW, irH, visW, visH;
    std::vector<std::string> pictures;
  } cases[] = {
      // r = 0.75: centred, 135 x 69; r = 1: half the cell wide, 46 high.
      {640, 480, 300, 300, {"135 0 0 69 42.5 250.5", "90 0 0 46 202 239"}},
      // Portrait pictures: r = 2.5 runs wider than its cell, r = 2 fills it.
      {40, 100, 200, 400, {"225 0 0 115 22 239", "180 0 0 92 202 239"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.irW << "x" << c.irH << ", " << c.visW << "x" << c.visH);
    ASSERT_TRUE(cv::imwrite(dir_.file("ir/P.jpg"), TexturedPicture(c.irW, c.irH, 5)));
    ASSERT_TRUE(cv::imwrite(dir_.file("vis/Q.jpg"), TexturedPicture(c.visW, c.visH, 6)));
    Set(info_->irImageName, L"P");
    Set(info_->visibleImageName, L"Q");
    // Both cases write R1.pdf, so its streams are read before the next round replaces it.
    ASSERT_EQ(Report(dir_.wpath() + L"/"), 0);
    std::vector<std::string> gotTexts, gotPictures;
    Placements(InflatedStreams(dir_.file("R1.pdf")), &gotTexts, &gotPictures);
    EXPECT_EQ(gotTexts, texts);
    EXPECT_EQ(gotPictures, c.pictures);
  }
}

}  // namespace
