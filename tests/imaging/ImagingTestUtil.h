// Helpers of the imaging tests: scratch folders and synthetic pictures.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/Text.h"

// A fresh folder under the system temp folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvimg_XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::string(made) : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Folder path ending in "/".
  std::string slash() const { return path_ + "/"; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::wstring wfile(const std::string& name) const { return plat::Utf8ToWide(file(name)); }
  std::wstring wpath() const { return plat::Utf8ToWide(path_); }

 private:
  std::string path_;
};

// A gray picture with texture at every scale (blurred noise, blobs and a
// gradient), so that no two shifted windows of it look alike.
inline cv::Mat TexturedPicture(int width, int height, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat noise(height, width, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::Mat fine, coarse;
  cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.5);
  cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 6.0);
  cv::normalize(fine, fine, 0, 1, cv::NORM_MINMAX);
  cv::normalize(coarse, coarse, 0, 1, cv::NORM_MINMAX);
  cv::Mat mix = 0.55 * fine + 0.45 * coarse;
  cv::Mat out;
  mix.convertTo(out, CV_8U, 200.0, 20.0);
  for (int k = 0; k < 12; ++k) {
    cv::Point c(rng.uniform(0, width), rng.uniform(0, height));
    cv::circle(out, c, rng.uniform(3, 12), cv::Scalar(rng.uniform(0, 256)), -1);
  }
  return out;
}
