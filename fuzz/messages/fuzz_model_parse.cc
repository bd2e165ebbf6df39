// Every model's Parse on arbitrary bodies; what parses serializes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "messages/Models.h"

namespace {

// Parses into a fresh model; a refused body ends the try, an accepted one must report a size of 0
// or more and serialize into exactly that size.
template <class M>
void Try(const uint8_t* data, size_t size) {
  M m;
  if (!m.Parse(reinterpret_cast<const char*>(data), static_cast<int>(size))) return;
  int n = m.GetBodySize();
  if (n < 0) __builtin_trap();
  // The extra byte keeps out.data() a real pointer when n is 0.
  std::vector<char> out(static_cast<size_t>(n) + 1);
  if (!m.Serialize(out.data(), n)) __builtin_trap();
  std::string s;
  m.SerializeToString(&s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The limit lies above the 512000-byte packet maximum, so oversized bodies are tried too.
  if (size > 600000) return 0;
  Try<RQServerModel>(data, size);
  Try<RQDatabinModel>(data, size);
  Try<RQPTZCtrlModel>(data, size);
  Try<RQLensCtrlModel>(data, size);
  Try<RQCCDRectModel>(data, size);
  Try<RQSocketParamModel>(data, size);
  Try<RQRedirectModel>(data, size);
  Try<RQH264IRFrameModel>(data, size);
  Try<RQH264CCDFrameModel>(data, size);
  Try<REServerModel>(data, size);
  Try<REDatabinModel>(data, size);
  // A model that already holds data keeps it on a refused body.
  REDatabinModel keep;
  const uint8_t old[3] = {1, 2, 3};
  keep.SetData(old, 3);
  // After a refusal, length 3 and last byte 3 show that the earlier data is still held.
  if (!keep.Parse(reinterpret_cast<const char*>(data), static_cast<int>(size)) &&
      (keep.m_DataLen != 3 || keep.m_pData[2] != 3))
    __builtin_trap();
  return 0;
}
