// OnIocpRecvPacket: every complete packet a connection receives.
#include "service/PacketDispatch.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <list>
#include <string>
#include <vector>

#include "engine/CIOCP.h"
#include "engine/IocpLog.h"
#include "engine/PerSocketContext.h"
#include "kvtool/IOFile.h"
#include "kvtool/IoUtil.h"
#include "kvtool/StrUtil.h"
#include "messages/FrameBuffer.h"
#include "messages/Models.h"
#include "messages/ServerStore.h"
#include "pelidor/Pelidor.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "messages/ByteOrder.h"
#include "service/CNetService.h"
#include "service/FrameDecode.h"
#include "service/FrameRelay.h"
#include "service/Maintenance.h"

namespace {

constexpr const wchar_t* kTag = L"OnIocpRecvPacket";
constexpr uint32_t kFrameLogEvery = 2000;
constexpr int kSectionEntryAt = 5;  // behind the frame number and the count
// An entry is one type byte and a little-endian u32 offset counted from the start of the body.
// Entry i begins at 5 + 5 * i, so entry 2 fills bytes 15 to 19.
constexpr int kSectionEntrySize = 5;

// The formatted text, cut to kDispatchTextChars characters.
std::wstring FormatText(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring text = plat::FormatWideV(fmt, ap);
  va_end(ap);
  if (text.size() > static_cast<size_t>(kDispatchTextChars)) text.resize(kDispatchTextChars);
  return text;
}

// True for a link this side made. The handlers below require it before they store a station's data
// or change channels, so a description or data-bin file from a peer that connected in goes to the
// host but not to disk.
bool IsOutgoing(_PER_SOCKET_CONTEXT* conn) { return (conn->m_dwFlags.load() & ConnOutgoing) != 0; }

// The pointer is fetched once and tested in the same step, so the function tested is the function
// called. Without a registered function the packet simply goes no further.
void PacketCallback(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const PacketHeader* header,
                    const char* body, int bodyLength) {
  if (NetRecvPacketFn fn = svc->GetRecvPacketFn()) fn(conn, header, body, bodyLength);
}

// The handlers pass the address of a model on their own stack: it is gone once the handler
// returns, so the host must copy what it wants to keep.
void ModelCallback(CNetService* svc, _PER_SOCKET_CONTEXT* conn, qiv::IModel* model) {
  if (NetRecvModelFn fn = svc->GetRecvModelFn()) fn(ConnId(conn), model);
}

bool ReadWholeFile(const std::wstring& path, std::vector<char>* out) {
  CIOFile file;
  if (!file.Open(path.c_str(), "rb")) return false;
  int64_t size = file.Size();
  // Checked before the resize, so neither a negative size nor one above the packet limit reaches
  // the allocation. A size of 0 succeeds with an empty vector.
  if (size < 0 || size > static_cast<int64_t>(kMaxPacketSize)) return false;
  out->resize(static_cast<size_t>(size));
  if (size > 0 && file.Read(out->data(), 1, out->size()) != out->size()) return false;
  return true;
}

// Written as two tests that must hold, because a comparison with NaN is false: NaN fails here,
// while a test for fps <= 0 or fps > limit would let it through.
bool ValidFps(double fps) { return fps > 0.0 && fps <= kMaxChannelFps; }

void SetChannelsFps(CNetService* svc, _PER_SOCKET_CONTEXT* conn, int kind, double fps) {
  if (!ValidFps(fps)) return;  // the channels keep their rate
  std::list<int> channels;
  svc->GetChannelsOfKind(ConnId(conn), channels, kind);
  for (int ch : channels) MediaChannelSetFPS(ch, fps);
}

// 0x0010: the stored description of the sender's station.
void OnRQServer(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const PacketHeader* header,
                const char* body, int bodyLength) {
  // The host gets the request first, since the steps below return early when the link has no
  // serial number or the station has no usable file.
  PacketCallback(svc, conn, header, body, bodyLength);
  std::wstring sn = GetConnSerialNo(conn);
  if (sn.empty()) return;
  std::wstring path = GetServerInfoPath(sn);
  if (path.empty() || !IoUtil::FileExists(path.c_str())) return;
  std::vector<char> bytes;
  if (!ReadWholeFile(path, &bytes)) return;
  REServerModel answer;
  if (!answer.Parse(bytes.data(), static_cast<int>(bytes.size()))) return;
  svc->Engine().ASendModel(conn, &answer);
}

// 0x0025: the sections the sender wants.
void OnRQSocketParam(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const char* body, int bodyLength) {
  RQSocketParamModel model;
  model.Parse(body, bodyLength);  // a short body leaves every flag 0
  // Replaces the whole mask, unlike the fetch_or in OnRQH264: a picture bit set by an earlier
  // 0x0101 or 0x0103 is lost unless this request carries it too.
  conn->m_ConnParam.store(model.GetConnParam());
  ModelCallback(svc, conn, &model);
}

// The live outgoing link (not `sender`) to the address and port.
_PER_SOCKET_CONTEXT* FindStationLink(CIOCP& engine, _PER_SOCKET_CONTEXT* sender, const char* address,
                                     int port) {
  for (_PER_SOCKET_CONTEXT* c : ListedConnections(engine)) {
    if (c == sender || c->IsClosed() || !IsOutgoing(c)) continue;
    if (c->PeerIp() == address && c->PeerPort() == port) return c;
  }
  return nullptr;
}

// 0x0026: the sender (a viewer) joins the hub of the station link it names.
void OnRQRedirect(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const char* body, int bodyLength) {
  RQRedirectModel model;
  model.Parse(body, bodyLength);  // a short body: empty address, port 9905
  char address[RQRedirectModel::kAddrSize];
  std::memcpy(address, model.m_Addr, sizeof(address));
  address[sizeof(address) - 1] = '\0';
  if (address[0] != '\0') {
    CIOCP& engine = svc->Engine();
    _PER_SOCKET_CONTEXT* station = FindStationLink(engine, conn, address, model.m_Port);
    if (station != nullptr && !station->m_Hub.HasLiveClient(conn)) {
      // One viewer link receives one station only.
      LeaveOtherHubs(engine, conn, station);
      SetConnSerialNo(conn, GetConnSerialNo(station));
      station->m_Hub.AddClient(conn, ConnId(conn));
    }
  }
  ModelCallback(svc, conn, &model);
}

// 0x0090: the stored data-bin file of the sender's station.
void OnRQDatabin(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const PacketHeader* header,
                 const char* body, int bodyLength) {
  std::wstring sn = GetConnSerialNo(conn);
  std::wstring path = sn.empty() ? std::wstring() : GetServerBinPath(sn);
  if (!path.empty() && IoUtil::FileExists(path.c_str())) {
    REDatabinModel answer;
    answer.LoadFromFile(path.c_str());  // unreadable: an empty model, sent all the same
    svc->Engine().ASendModel(conn, &answer);
    std::wstring text = FormatText(L"客户端 %ls:%d 请求Databin文件:%ls", conn->PeerIpW().c_str(),
                                   conn->PeerPort(), path.c_str());
    svc->ShowHostMessage(text.c_str());
    // The text is passed as an argument, not as the format, so a percent sign in the path is
    // printed as it stands.
    IOCP_LOG(Info, kTag, L"%s", text.c_str());
  }
  PacketCallback(svc, conn, header, body, bodyLength);
}

// 0x0101 and 0x0103: may set the IR or CCD picture bit.
template <class Model>
void OnRQH264(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const char* body, int bodyLength,
              uint32_t bit) {
  Model model;  // both bytes start as 1
  model.Parse(body, bodyLength);
  // This can set the bit but not clear it: a request with m_Enable 0 leaves a bit set before in
  // place. The or keeps the other bit, so an IR request followed by a CCD request leaves both.
  if (model.m_Enable != 0) conn->m_ConnParam.fetch_or(bit);
  ModelCallback(svc, conn, &model);
}

// 0x8010: a station describes itself. Stored only when it arrives on a link
// this side made.
void OnREServer(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const char* body, int bodyLength) {
  REServerModel model;
  if (!model.Parse(body, bodyLength)) return;
  if (IsOutgoing(conn)) {
    std::wstring sn = StrUtil::s2ws(model.m_Info.sn());
    // A serial number too long for the link is refused, never cut.
    if (SetConnSerialNo(conn, sn)) {
      std::wstring path = GetServerInfoPath(sn);
      std::string bytes;
      // The message is serialized anew from its parsed form. The result of the write is not used
      // below: the frame rates apply even when the file could not be stored.
      if (!path.empty() && model.m_Info.SerializeToString(&bytes))
        WriteStoreFile(path, bytes.data(), bytes.size());
      SetChannelsFps(svc, conn, kFrameKindRawIR, model.m_Info.irfps());
      SetChannelsFps(svc, conn, kFrameKindCCD, model.m_Info.ccdfps());
    }
  }
  ModelCallback(svc, conn, &model);
}

// 0x8090: the station's data-bin file. Stored only on a link this side made.
void OnREDatabin(CNetService* svc, _PER_SOCKET_CONTEXT* conn, const char* body, int bodyLength) {
  REDatabinModel model;
  if (!model.Parse(body, bodyLength)) return;
  // Stays empty unless the file was stored, so the log line below names a path just when this
  // packet wrote it.
  std::wstring path;
  if (IsOutgoing(conn)) {
    std::wstring sn = GetConnSerialNo(conn);
    std::wstring binPath = sn.empty() ? std::wstring() : GetServerBinPath(sn);
    // The model's path field holds 259 characters; a longer path is not used.
    if (!binPath.empty() && binPath.size() < static_cast<size_t>(REDatabinModel::kPathSize) &&
        WriteStoreFile(binPath, model.m_pData, static_cast<size_t>(model.m_DataLen))) {
      path = binPath;
      std::wcsncpy(model.m_Path, path.c_str(), REDatabinModel::kPathSize - 1);
      model.m_Path[REDatabinModel::kPathSize - 1] = L'\0';
    }
    std::list<int> channels;
    svc->GetChannelsOfKind(ConnId(conn), channels, kFrameKindRawIR);
    for (int ch : channels) {
      SetChannelDataBin(ch, model.m_Path);
      SetChannelLenAndAperture(ch, 0, 0);
    }
  }
  std::wstring text = FormatText(L"客户端 %ls:%d 接收到Databin文件:%ls", conn->PeerIpW().c_str(),
                                 conn->PeerPort(), path.c_str());
  IOCP_LOG(Info, kTag, L"%s", text.c_str());
  svc->ShowHostMessage(text.c_str());
  ModelCallback(svc, conn, &model);
}

}  // namespace

bool WriteStoreFile(const std::wstring& path, const void* data, size_t length) {
  static std::atomic<unsigned> counter{0};
  if (path.empty() || (data == nullptr && length > 0)) return false;
  std::wstring temp = path + L".tmp" + std::to_wstring(plat::CurrentProcessId()) + L"_" + std::to_wstring(counter++);
  bool ok;
  {
    CIOFile file;
    ok = file.Open(temp.c_str(), "wb");
    if (ok && length > 0) ok = file.Write(data, 1, length) == length;
    file.Close();
  }
  if (ok) ok = plat::MoveFile(plat::WideToUtf8(temp), plat::WideToUtf8(path), true);
  if (!ok) plat::DeleteFile(plat::WideToUtf8(temp));
  return ok;
}

void DispatchFramePacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body,
                         int bodyLength) {
  CNetService* svc = CNetService::Peek();
  if (svc == nullptr || conn == nullptr || header == nullptr) return;
  if (body == nullptr || bodyLength < 0) bodyLength = 0;
  FrameSectionTable table;
  // A body too short for the frame number and count still goes on to the relay, with an empty
  // table.
  if (bodyLength >= kSectionEntryAt) {
    const uint32_t frameNumber = GetLe32(body);
    const int count = static_cast<uint8_t>(body[4]);
    if (frameNumber % kFrameLogEvery == 0)
      IOCP_LOG(Info, kTag, L"客户端 %s:%d 接收到多视数据帧包，帧号:%u", conn->PeerIpW().c_str(),
               conn->PeerPort(), frameNumber);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(body);
    for (int i = 0; i < count; ++i) {
      const int64_t at = kSectionEntryAt + int64_t{kSectionEntrySize} * i;
      if (at + kSectionEntrySize > bodyLength) break;  // the entry passes the body's end
      const uint8_t type = bytes[at];
      const int64_t start = GetLe32(body + at + 1);
      int64_t end = bodyLength;
      const int64_t next = at + kSectionEntrySize;
      // The table holds no lengths: a section ends where the next one starts. With a body of 100
      // bytes and offsets 15 and 60, the first section has 45 bytes and the second runs to the end
      // with 40. The body's end also serves when the next entry is cut off or its offset is 0.
      if (i + 1 < count && next + kSectionEntrySize <= bodyLength) {
        const uint32_t nextOffset = GetLe32(body + next + 1);
        if (nextOffset != 0) end = nextOffset;
      }
      // Offsets out of order give a negative length, such as 15 - 60 = -45. That section is
      // skipped below and the walk goes on to the next entry.
      const int64_t length = end - start;
      // Sizes in 64 bits: a section must lie inside the body.
      if (start >= bodyLength || length < 0 || end > bodyLength) continue;
      // An empty section is recorded but not decoded. The table gets a pointer into the body, so
      // the relay must run before this packet's buffer is given up.
      table.Record(type, bytes + start, static_cast<int>(length));
      if (length > 0) DecodeFrameSection(svc, conn, header, type, bytes + start, static_cast<int>(length));
    }
  }
  if (conn->m_Hub.EntryCount() > 0) RelayFramePacket(svc, conn, table);
}

void OnIocpRecvPacket(_PER_SOCKET_CONTEXT* conn, const PacketHeader* header, const char* body,
                      int bodyLength) {
  if (header == nullptr || conn == nullptr) return;
  CNetService* svc = CNetService::Peek();
  if (svc == nullptr) return;
  // Handlers may get a null body, but then with length 0.
  if (body == nullptr || bodyLength < 0) bodyLength = 0;
  switch (static_cast<qiv::MessageType>(header->m_Type)) {
    case qiv::MessageType::UpdateRequest:
      SendUpdateFileList(conn);  // remote maintenance streams the update folder
      break;
    case qiv::MessageType::RQServerModel:
      OnRQServer(svc, conn, header, body, bodyLength);
      break;
    case qiv::MessageType::RQPTZCtrlModel:
    case qiv::MessageType::RQLensCtrlModel:
      // To the station whose hub lists the sender; the header stays the viewer's.
      svc->Engine().ASendToClient(conn, header, body, bodyLength);
      PacketCallback(svc, conn, header, body, bodyLength);
      break;
    case qiv::MessageType::RQSocketParamModel:
      OnRQSocketParam(svc, conn, body, bodyLength);
      break;
    case qiv::MessageType::RQRedirectModel:
      OnRQRedirect(svc, conn, body, bodyLength);
      break;
    case qiv::MessageType::RQDatabinModel:
      OnRQDatabin(svc, conn, header, body, bodyLength);
      break;
    case qiv::MessageType::RQH264IRFrameModel:
      OnRQH264<RQH264IRFrameModel>(svc, conn, body, bodyLength, kConnParamIR);
      break;
    case qiv::MessageType::RQH264CCDFrameModel:
      OnRQH264<RQH264CCDFrameModel>(svc, conn, body, bodyLength, kConnParamCCD);
      break;
    case qiv::MessageType::REServerModel:
      OnREServer(svc, conn, body, bodyLength);
      break;
    case qiv::MessageType::REDatabinModel:
      OnREDatabin(svc, conn, body, bodyLength);
      break;
    case qiv::MessageType::FramePacket:
      DispatchFramePacket(conn, header, body, bodyLength);
      break;
    default:
      PacketCallback(svc, conn, header, body, bodyLength);
      break;
  }
}
