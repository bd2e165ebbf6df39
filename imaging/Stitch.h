// Panorama stitching of a series of equally sized 8-bit gray frames, and the
// exported folder operations built on it.
#pragma once
#include "platform/WinTypes.h"

// Builds a gray panorama that grows to the right: each new frame is matched
// against the right edge of the panorama (overlap width and shared rows, the
// frame lying lower or higher), blended over the overlap and appended.
// One object is used by one thread at a time. Refusals write one GBK line to
// standard output.
class KV_EXPORT CStitch {
 public:
  CStitch();
  ~CStitch();
  CStitch(const CStitch& other);             // deep copy
  CStitch& operator=(const CStitch& other);  // deep copy

  // Sizes the panorama for `nframe` frames of W_frame x H_frame bytes; frees
  // any earlier panorama. Gives back the allocated width and height.
  bool Initial(int nframe, int W_frame, int H_frame, int minOverlapW, int maxOverlapW, int minOverlapH,
               int& panoW, int& panoH);
  // Adds one frame of W_frame x H_frame bytes, row after row. Refused (false)
  // for a null frame, before Initial and beyond the nframe-th frame.
  bool AddFrame(unsigned char* frame);
  // Writes the filled part of the panorama to `path` (UTF-8); the format
  // follows the extension. A failure is logged.
  void SavePano(char* path);
  // The panorama buffer; rows are panoW bytes apart. width := filled columns.
  unsigned char* GetPano(int& width, int& height);
  // Copies columns [start, start + count) of every row into `destination`
  // (curHeight x count bytes).
  bool GetSeletePano(int start, int count, unsigned char* destination);
  void UnInitial();

  // Lays the pictures of a folder side by side (result codes below).
  int PicConnect(const wchar_t* srcFolder, wchar_t* dstFile);
  // Stitches the pictures of a folder into a gray panorama.
  int StitchImage(const wchar_t* srcFolder, wchar_t* dstFile);

 private:
  bool Fun_Match(unsigned char** frameRows, int& overlapW, int& sharedRows, bool& lowerSense);
  bool Fun_Stitch(unsigned char** frameRows, int overlapW, int sharedRows, bool lowerSense);

  int W_frame;
  int H_frame;
  int maxOverlapW;
  int minOverlapW;
  int minOverlapH;
  int nframe;
  int nAdded;
  unsigned char* panoBuf;
  unsigned char** panoRows;
  int curWidth;
  int curHeight;
  int panoW;
  int panoH;
};

// Result codes of CStitch::PicConnect, CStitch::StitchImage, ConnectPic and
// StitchPic: 0 the picture was written; -1 a picture fails to load or differs
// in size from the first, the stitcher refuses the size, or the output cannot
// be written; -2 no source folder; -3 no destination folder; -4 empty folder.
KV_API int ConnectPic(const wchar_t* srcFolder, wchar_t* dstFile);
KV_API int StitchPic(const wchar_t* srcFolder, wchar_t* dstFile);
