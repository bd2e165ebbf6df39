// Which camera the CCD capture opens: the "CCDDevice" setting of the
// configuration store, a device path, "synthetic" or "synthetic-pattern".
#include <string>

#include "kvtool/ConfigUtil.h"

namespace kvhost {

bool SelectCcdSource(const std::string& device) {
  std::string value = device.empty() ? "synthetic" : device;
  return CDynamicConfigUtil::GetInstance()->SetValue("CCDDevice", value.c_str(), "camera chosen by kvhost --camera");
}

}  // namespace kvhost
