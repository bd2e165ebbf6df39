// The message model interface shared with host programs, and the message
// types of the packet header.
#pragma once
#include <cstdint>
#include <string>

namespace qiv {

// Second field of the PacketHeader.
enum class MessageType : uint16_t {
  UpdateRequest = 0x0003,
  RQServerModel = 0x0010,
  RQPTZCtrlModel = 0x0020,
  RQLensCtrlModel = 0x0021,
  RQCCDRectModel = 0x0022,
  RQSocketParamModel = 0x0025,
  RQRedirectModel = 0x0026,
  RQDatabinModel = 0x0090,
  RQH264IRFrameModel = 0x0101,
  RQH264CCDFrameModel = 0x0103,
  REServerModel = 0x8010,
  REDatabinModel = 0x8090,
  FramePacket = 0x8106,
};

constexpr int ToInt(MessageType t) { return static_cast<int>(t); }

// Binary interface: host programs call these five slots in this order and
// may hand their own implementations to the service. A model is never
// destroyed through this base, hence the protected non-virtual destructor.
class IModel {
 public:
  // MessageType of the model; the packet header keeps the low 16 bits.
  virtual int GetType() = 0;
  // Number of body bytes behind the packet header.
  virtual int GetBodySize() = 0;
  // Writes the body at `out`; false (nothing written) when `capacity` is
  // too small. Bytes the layout does not list are left as they are.
  virtual bool Serialize(char* out, int capacity) = 0;
  // Reads the body; false leaves the model unchanged.
  virtual bool Parse(const char* in, int length) = 0;
  // Only the station record writes itself into a string; others give false.
  virtual bool SerializeToString(std::string* out) = 0;

 protected:
  IModel() = default;
  IModel(const IModel&) = default;
  IModel& operator=(const IModel&) = default;
  ~IModel() = default;
};

}  // namespace qiv
