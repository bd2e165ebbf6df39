/*
 * Gives a script host a video viewer: Invoke turns numbered calls with variant arguments into the
 * short-returning methods, which drive one display channel and at most one relay link through the
 * service's exports. The usual path is Activate, the address setters, connect, then a
 * WM_CHANNEL_READY message that moves the link state to LinkConnected; before that, the steering
 * and autofocus methods answer -1. Steering also needs startOp. The channel, the connection id,
 * the link state and the last error text are the shared state, and each id set while running is
 * reported to the module's tracking table so that a re-made link can be posted to the window.
 */
#include "viewer/VexiloCtrl.h"

#include <cwchar>
#include <cwctype>
#include <memory>
#include <vector>

#include "pelidor/Pelidor.h"
#include "platform/Dialog.h"
#include "platform/Tick.h"
#include "platform/TypeLib.h"
#include "platform/Window.h"
#include "service/NetExports.h"
#include "viewer/VexiloIds.h"
#include "viewer/VexiloModule.h"

extern "C" const KvTypeLib* KvGetTypeLib(int resourceId);

namespace {

// Size of the error buffer with its closing zero, so a stored text holds at most 259 characters.
constexpr int kErrorChars = 260;
constexpr int kPathChars = 260;
constexpr int kAddressChars = 30;
// One steering call sends one timed movement of this length, at the speed below before MapSpeed
// converts it.
constexpr int kPtzDurationMs = 500;
constexpr int kPtzSpeed = 16;
constexpr int kConnParamMultiView = 16;
const wchar_t kIdleText[] = L"视频监控系统";
const wchar_t kConnectingText[] = L"视频设备正在连接中...";
constexpr int kOverlayWeight = 700;
constexpr DWORD kOverlayColour = 0xFFFFFF;
constexpr int kOverlayPosition = 5;

// The service's packet and model callbacks of the control: nothing to do.
void OnNetRecvPacket(void* connContext, const PacketHeader* header, const char* body, int bodyLength) {}
void OnNetRecvModel(int connId, qiv::IModel* model) {}

// A null BSTR is a legal empty string, so callers pass text through here before handing it to
// functions that need a real pointer.
const wchar_t* Text(const wchar_t* s) { return s ? s : L""; }

// _DVexilo as the type library declares it. Members 1 to 22 are the
// control's methods; the others (AboutBox) have none behind them.
constexpr DISPID kFirstMethod = 1;
constexpr DISPID kLastMethod = 22;
constexpr int kMaxArgs = 2;

// The library's first type is taken as the dispatch interface. GetIDsOfNames and Invoke both read
// it, so names, ids and parameter types come from one table.
const KvTypeInfo& DispatchType() { return KvGetTypeLib(IDR_TYPELIB)->types[0]; }

const KvTypeMember* FindMethod(DISPID id) {
  // A member outside the range may still be found by name in GetIDsOfNames, but Invoke then
  // answers that it does not exist.
  if (id < kFirstMethod || id > kLastMethod) return nullptr;
  const KvTypeInfo& t = DispatchType();
  for (int m = 0; m < t.memberCount; ++m)
    if (t.members[m].id == id) return &t.members[m];
  return nullptr;
}

// The settings of the self-test: the test relay's and test station's
// addresses (environment KV_VEXILO_TEST_RELAY / KV_VEXILO_TEST_STATION).
std::wstring TestAddress(const char* env, const wchar_t* fallback) {
  const char* v = getenv(env);
  // A variable that is set but empty counts as unset.
  if (!v || !*v) return fallback;
  std::wstring w;
  // Each byte becomes one wide character, which is enough for ASCII addresses. The unsigned cast
  // keeps bytes from 0x80 up from turning negative.
  for (const char* p = v; *p; ++p) w.push_back(static_cast<unsigned char>(*p));
  return w;
}

}  // namespace

// ---- Construction and destruction ----

CVexiloCtrl::CVexiloCtrl() {
  // Counted until the destructor ends its work; DllCanUnloadNow answers S_FALSE while the count is
  // above zero.
  VexiloObjectCreated();
  // Sockets need no start-up here.
  NetSetListenPort(0);
  NetSetUdpPort(0);
  // The callbacks and the notify hook are in place before NetStart, so the service does not start
  // without them.
  NetSetFnRecvPacketCallBack(OnNetRecvPacket);
  NetSetFnRecvModelCallBack(OnNetRecvModel);
  VexiloInstallNotify();
  NetStart();
  wchar_t address[kPathChars];
  std::swprintf(address, kPathChars, L"CCD-%d:%ls:%d", 0, L"127.0.0.1", m_nMonitorPort);
  m_hChannel = CreateChannelByFile(-1, address, 0);
  // The idle rate; connect raises it to 25 and ocxVideoStop brings it back.
  MediaChannelSetFPS(m_hChannel, 5.0);
  SetChannelMsg(m_hChannel, kIdleText, 40, kOverlayWeight, kOverlayColour, kOverlayPosition);
  // The parentheses zero the buffer, so getErrorText returns an empty string before the first
  // error.
  m_bstrError = new wchar_t[kErrorChars]();
  VexiloTrackControl(this, 0, -1);
}

CVexiloCtrl::~CVexiloCtrl() {
  VexiloUntrackControl(this);
  if (m_hWnd) Deactivate();
  // Unbind first: the binding's picture buffer is freed only after an
  // unbind, and a later link with the same id must not inherit it.
  if (m_nConnId != -1) {
    BindChannelToConn(m_hChannel, -1);
    NetDisconnect(m_nConnId);
    m_nConnId = -1;
  }
  // Pairs with the NetStart of the constructor.
  NetStop();
  delete[] m_bstrError;
  CloseChannel(m_hChannel);
  // Comes after the teardown calls, so the module still counts as in use while they run.
  VexiloObjectDestroyed();
}

// ---- IUnknown ----

HRESULT CVexiloCtrl::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  // Requests for IUnknown go through the IDispatch base, because COM compares IUnknown pointers to
  // tell whether two interfaces belong to one object.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID__DVexilo)
    *out = static_cast<IDispatch*>(this);
  else if (iid == IID_IKvOleControl)
    *out = static_cast<IKvOleControl*>(this);
  else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// The count starts at 1 for the creator; the factory drops that reference once QueryInterface has
// taken the client's.
ULONG CVexiloCtrl::AddRef() { return ++m_refs; }

ULONG CVexiloCtrl::Release() {
  // The new count is kept in a local because the member is gone after the delete.
  ULONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

// ---- IDispatch ----

HRESULT CVexiloCtrl::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;  // clients read the registered type library
  return S_OK;
}

HRESULT CVexiloCtrl::GetIDsOfNames(const IID&, const OLECHAR* const* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Every slot gets a defined value first, so parameter names, which are not looked up, come back
  // as unknown.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  // The member's name; the rest would name parameters, which we do not map.
  const wchar_t* name = Text(names[0]);
  const KvTypeInfo& t = DispatchType();
  for (int m = 0; m < t.memberCount; ++m)
    if (wcscasecmp(t.members[m].name, name) == 0) ids[0] = t.members[m].id;
  // With more than one name the call fails as a whole, yet ids[0] still holds the member's id if
  // it was found.
  if (ids[0] == DISPID_UNKNOWN || count > 1) return DISP_E_UNKNOWNNAME;
  return S_OK;
}

HRESULT CVexiloCtrl::Invoke(DISPID id, const IID&, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                            EXCEPINFO*, UINT* argErr) {
  const KvTypeMember* m = FindMethod(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  // A pure property get or put is refused; a call that combines the method flag with a property
  // flag passes.
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  const UINT given = params ? params->cArgs : 0;
  if (params && params->cNamedArgs) return DISP_E_BADPARAMCOUNT;
  // The count must match exactly, as there are no optional arguments. The second test keeps the
  // loop below inside the two local arrays.
  if (given != static_cast<UINT>(m->paramCount) || m->paramCount > kMaxArgs) return DISP_E_BADPARAMCOUNT;
  // rgvarg holds the last argument first.
  const wchar_t* strArg[kMaxArgs] = {nullptr, nullptr};
  short shortArg[kMaxArgs] = {0, 0};
  for (int i = 0; i < m->paramCount; ++i) {
    // For TaskUpdate with two arguments, i = 0 reads rgvarg[1], the address, and i = 1 reads
    // rgvarg[0], the task type.
    const VARIANT& v = params->rgvarg[m->paramCount - 1 - i];
    const VARTYPE want = m->params[i].vt;
    if (want == VT_BSTR && v.vt == VT_BSTR) {
      strArg[i] = Text(v.bstrVal);
    } else if (want == VT_I2 && v.vt == VT_I2) {
      shortArg[i] = v.iVal;
    } else if (want == VT_I2 && v.vt == VT_I4 && v.lVal >= -32768 && v.lVal <= 32767) {
      // Script engines often pass integers as 32 bits, so these are narrowed when the value fits:
      // 2 is taken, 40000 is a type mismatch.
      shortArg[i] = static_cast<short>(v.lVal);
    } else {
      // Reports the position in rgvarg, not in the declaration. No method has run yet, so a
      // mismatch has no side effects.
      if (argErr) *argErr = static_cast<UINT>(m->paramCount - 1 - i);
      return DISP_E_TYPEMISMATCH;
    }
  }
  short r = 0;
  BSTR text = nullptr;
  // The numbers must agree with the ids in the type library, and each array index with the
  // parameter's declared position.
  switch (id) {
    case 1: r = setServerIP(strArg[0]); break;
    case 2: r = setServerPort(strArg[0]); break;
    case 3: r = setMonitorIP(strArg[0]); break;
    case 4: r = setMonitorPort(strArg[0]); break;
    case 5: r = connect(strArg[0]); break;
    case 6: r = startOp(); break;
    case 7: r = stopOP(); break;
    case 8: r = opLeft(); break;
    case 9: r = opRight(); break;
    case 10: r = opTop(); break;
    case 11: r = opDown(); break;
    case 12: r = opCCDNear(); break;
    case 13: r = opCCDFar(); break;
    case 14: r = opIRNear(); break;
    case 15: r = opIRFar(); break;
    case 16: r = opAuto(); break;
    case 17: r = photoCCD(); break;
    case 18: r = photoIR(); break;
    case 19: r = VexiloTest(); break;
    case 20: text = getErrorText(); break;
    case 21: r = TaskUpdate(strArg[0], shortArg[1]); break;
    case 22: r = ocxVideoStop(); break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  if (m->result == VT_BSTR) {
    if (result) {
      VariantInit(result);
      result->vt = VT_BSTR;
      // Ownership of the string passes to the caller's variant; without a result to put it in, it
      // is freed here.
      result->bstrVal = text;
    } else {
      SysFreeString(text);
    }
  } else if (result) {
    VariantInit(result);
    result->vt = VT_I2;
    result->iVal = r;
  }
  return S_OK;
}

// ---- Activation, window and painting ----

HRESULT CVexiloCtrl::Activate(HWND container) {
  // A second activation keeps the existing window.
  if (m_hWnd) return S_OK;
  m_hWnd = plat::CreateMessageWindow("Vexilo");
  if (!m_hWnd) return E_FAIL;
  // The handler holds a bare pointer to the control, so the window must be destroyed before the
  // object; the destructor calls Deactivate for that.
  plat::SetWindowProc(m_hWnd, [this](HWND, UINT msg, WPARAM w, LPARAM l) { return WindowProc(msg, w, l); });
  // From here a relink notice can be posted to this window; entries without a window are skipped.
  VexiloTrackControl(this, m_hWnd, m_nConnId);
  if (OnCreate() != 0) {
    Deactivate();
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CVexiloCtrl::GetWindow(HWND* wnd) {
  if (!wnd) return E_POINTER;
  *wnd = m_hWnd;
  return m_hWnd ? S_OK : E_FAIL;
}

HRESULT CVexiloCtrl::SetExtent(int width, int height) {
  if (!m_hWnd) return E_UNEXPECTED;
  // Both sizes must fit in 16 bits because they share one message parameter: 640 by 480 is packed
  // as 0x01E00280, and WindowProc takes it apart again.
  if (width < 0 || height < 0 || width > 0xFFFF || height > 0xFFFF || !plat::SetWindowSize(m_hWnd, width, height))
    return E_INVALIDARG;
  plat::SendMessage(m_hWnd, plat::kWmSize, 0,
                    static_cast<LPARAM>((static_cast<uint32_t>(height) << 16) | static_cast<uint32_t>(width)));
  return S_OK;
}

HRESULT CVexiloCtrl::Draw(HDC dc, int, int) {
  OnDraw(dc);
  return S_OK;
}

HRESULT CVexiloCtrl::Deactivate() {
  if (!m_hWnd) return S_OK;
  // The channel lets go of the window before it is destroyed, so it does not paint into or post to
  // a dead handle.
  SetChannelShowWnd(m_hChannel, 0);
  AddChannelMsgHandler(m_hChannel, 0);
  plat::DestroyMessageWindow(m_hWnd);
  m_hWnd = 0;
  // The control stays tracked with its link but without a window, so relink notices are not posted
  // for it.
  VexiloTrackControl(this, 0, m_nConnId);
  return S_OK;
}

int CVexiloCtrl::OnCreate() {
  SetChannelShowWnd(m_hChannel, m_hWnd);
  AddChannelMsgHandler(m_hChannel, m_hWnd);
  DrawChannel(m_hChannel);
  return 0;
}

LPARAM CVexiloCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case plat::kWmSize:
      ResizeChannel(m_hChannel, static_cast<int>(lParam & 0xFFFF), static_cast<int>((lParam >> 16) & 0xFFFF));
      DrawChannel(m_hChannel);
      break;
    case plat::kWmKillFocus:
    case plat::kWmMouseMove:
    case plat::kWmLButtonDown:
      return 0;
    case WM_CHANNEL_READY:
      // A repeated message, or one that arrives after ocxVideoStop has set the state to idle, is
      // dropped.
      if (m_nLinkState != LinkConnecting) return 0;
      // The one place that reaches LinkConnected. It depends on a window message, so a control
      // that was not activated stays at LinkConnecting after connect.
      m_nLinkState = LinkConnected;
      SetChannelMsg(m_hChannel, nullptr, 20, kOverlayWeight, kOverlayColour, kOverlayPosition);
      break;
    case kVexiloRelinkedMsg:
      OnRelinked(static_cast<int>(wParam), static_cast<int>(lParam));
      return 0;
    case plat::kWmPaint:
      OnDraw(plat::GetWindowDC(m_hWnd));
      return 0;
    default:
      break;
  }
  return 0;  // the default processing
}

void CVexiloCtrl::OnDraw(HDC dc) {
  if (!dc) return;
  // The channel paints the control's own window itself.
  if (plat::WindowFromDC(dc) == m_hWnd && m_hWnd) return;
  // Reached for a foreign DC, such as one the container passes to Draw.
  DrawChannelToDC(m_hChannel, dc);
}

// The service re-made the relay link: take the new id and name the station
// again, since the reconnection sends no redirect.
void CVexiloCtrl::OnRelinked(int oldConn, int newConn) {
  // The notice was queued, so the link may have changed since. If it reports 7 becoming 9 while
  // the control already holds 12, or holds none, it is ignored.
  if (m_nConnId == -1 || m_nConnId != oldConn || newConn == -1 || newConn == 0) return;
  // Stored first, since the two calls below must address the new link.
  SetConnId(newConn);
  NetSetConnParam(m_nConnId, kConnParamMultiView);
  NetSetRedirectParam(m_nConnId, m_strMonitorIP.c_str(), m_nMonitorPort);
}

void CVexiloCtrl::SetConnId(int connId) {
  m_nConnId = connId;
  // Keeps the tracking table in step; with an old id there, the next relink notice would not match
  // this control.
  VexiloTrackControl(this, m_hWnd, m_nConnId);
}

// ---- Dispatch methods ----

void CVexiloCtrl::SetError(const wchar_t* text) {
  // Clearing the whole buffer and copying one character less than its size leaves a closing zero
  // even after a cut. Successful calls do not clear the text, so it tells of the last failure.
  std::wmemset(m_bstrError, 0, kErrorChars);
  std::wcsncpy(m_bstrError, text, kErrorChars - 1);
}

// "%d.%d.%d.%d" read and reprinted into 30 characters; false when fewer than
// four numbers are read or the reprint does not fit.
bool CVexiloCtrl::ReadAddress(const wchar_t* text, std::wstring* out) {
  int a, b, c, d;
  if (std::swscanf(Text(text), L"%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
  wchar_t buf[kAddressChars];
  int n = std::swprintf(buf, kAddressChars, L"%d.%d.%d.%d", a, b, c, d);
  // swprintf reports text that does not fit as a negative value. On either failure the output is
  // untouched, so the earlier address stays in force.
  if (n < 0 || n >= kAddressChars) return false;
  *out = buf;
  return true;
}

// "%d" read from the text; false when no number is read.
bool CVexiloCtrl::ReadPort(const wchar_t* text, int* out) {
  int port;
  if (std::swscanf(Text(text), L"%d", &port) != 1) return false;
  *out = port;
  return true;
}

short CVexiloCtrl::Accept(bool read, const wchar_t* error) {
  if (read) return 1;
  SetError(error);
  return 0;
}

short CVexiloCtrl::setServerIP(const wchar_t* SeverIP) {
  return Accept(ReadAddress(SeverIP, &m_strServerIP), L"setServerIP#Error");
}

// Read by StartConnect only, so a new value takes effect at the next connection.
short CVexiloCtrl::setServerPort(const wchar_t* SeverPort) {
  return Accept(ReadPort(SeverPort, &m_nServerPort), L"setServerPort#Error");
}

// OnRelinked reads this address too: one changed during a live link, here or through TaskUpdate,
// is the station named after a relink.
short CVexiloCtrl::setMonitorIP(const wchar_t* MonitorIP) {
  return Accept(ReadAddress(MonitorIP, &m_strMonitorIP), L"setMonitorIP#Error");
}

short CVexiloCtrl::setMonitorPort(const wchar_t* MonitorPort) {
  return Accept(ReadPort(MonitorPort, &m_nMonitorPort), L"setMonitorPort#Error");
}

short CVexiloCtrl::connect(const wchar_t* cameraType) {
  // Taking the keyboard focus has nothing to do here.
  const wchar_t* kinds[] = {L"IR", L"IRZ", L"CCD", L"CCDZ"};
  // The index is the camera kind, so the order must match IrKind (0 and 1) and CcdKind (2 and 3).
  // Case is ignored, and an unknown name keeps the previous kind, at first IRZ.
  for (int i = 0; i < 4; ++i)
    if (wcscasecmp(Text(cameraType), kinds[i]) == 0) m_nCameraKind = i;
  const int r = StartConnect();
  // StartConnect has already stored its own error text here, which must not be overwritten.
  if (r == -1) return -1;
  // Covers both a failed NetConnect and a link that already exists; ocxVideoStop ends the old link
  // before a new one can be made.
  if (r == 0) {
    SetError(L"connection error");
    return 0;
  }
  if (m_hChannel > 0) {
    MediaSetMachineType(m_hChannel, 9);
    if (IrKind())
      MediaSetFrameType(m_hChannel, kPelidorKindIrPicture);
    else if (CcdKind())
      MediaSetFrameType(m_hChannel, kPelidorKindCcdPicture);
    BindChannelToConn(m_hChannel, m_nConnId);
    NetSetConnParam(m_nConnId, kConnParamMultiView);
    NetSetRedirectParam(m_nConnId, m_strMonitorIP.c_str(), m_nMonitorPort);
    MediaChannelSetFPS(m_hChannel, 25.0);
  }
  if (m_hWnd) plat::PostMessage(m_hWnd, plat::kWmPaint, 0, 0);
  // Means that the link was made, not that a picture is there; methods that need the picture still
  // answer -1 until the channel reports ready.
  return 1;
}

int CVexiloCtrl::StartConnect() {
  if (m_nConnId != -1) return 0;
  if (m_strServerIP.empty() || m_strMonitorIP.empty()) {
    SetError(L"IP address is not set");
    return -1;
  }
  m_nLinkState = LinkConnecting;
  SetChannelMsg(m_hChannel, kConnectingText, 20, kOverlayWeight, kOverlayColour, kOverlayPosition);
  SetConnId(NetConnect(m_strServerIP.c_str(), m_nServerPort));
  return m_nConnId != -1 ? 1 : 0;
}

bool CVexiloCtrl::RequireConnected() {
  if (m_nLinkState == LinkConnected) return true;
  SetError(L"Network is not connected");
  return false;
}

short CVexiloCtrl::startOp() {
  if (!RequireConnected()) return -1;
  m_bManual = 1;
  return 1;
}

short CVexiloCtrl::stopOP() {
  if (!RequireConnected()) return -1;
  m_bManual = 0;
  return 1;
}

// Shared by the steering and focus methods: -1 without a picture, 0 when startOp has not opened
// manual control, 1 once the command is passed on.
short CVexiloCtrl::PtzFamily(int code) {
  if (!RequireConnected()) return -1;
  if (!m_bManual) {
    SetError(L"Manual control is not open");
    return 0;
  }
  SendPtzCommand(code, kPtzDurationMs, kPtzSpeed);
  return 1;
}

short CVexiloCtrl::opLeft() { return PtzFamily(PtzLeft); }
short CVexiloCtrl::opRight() { return PtzFamily(PtzRight); }
short CVexiloCtrl::opTop() { return PtzFamily(PtzUp); }
short CVexiloCtrl::opDown() { return PtzFamily(PtzDown); }
// The CCD and IR pairs send the same codes. SendPtzCommand picks the lens by the camera kind given
// to connect, so opCCDNear on an IRZ link moves the infrared focus.
short CVexiloCtrl::opCCDNear() { return PtzFamily(PtzFocusNear); }
short CVexiloCtrl::opCCDFar() { return PtzFamily(PtzFocusFar); }
short CVexiloCtrl::opIRNear() { return PtzFamily(PtzFocusNear); }
short CVexiloCtrl::opIRFar() { return PtzFamily(PtzFocusFar); }

short CVexiloCtrl::opAuto() {
  // Needs the picture but, unlike PtzFamily, not manual control.
  if (!RequireConnected()) return -1;
  NetIrAutoFocus(m_hChannel);
  return 1;
}

short CVexiloCtrl::photoCCD() {
  wchar_t path[kPathChars] = {0};
  // Cancelling the dialog also ends here and is reported as an error. No link is required.
  if (!ChooseSnapshotFile(path)) {
    SetError(L"File name or path error");
    return 0;
  }
  SnapChannel(m_hChannel, path);
  return 1;
}

// The control has a single channel, so both photo methods save the same picture.
short CVexiloCtrl::photoIR() { return photoCCD(); }

short CVexiloCtrl::VexiloTest() {
  // The addresses must be set before connect, since StartConnect refuses empty ones. The steps'
  // results are dropped; a failure shows only in getErrorText.
  setServerIP(TestAddress("KV_VEXILO_TEST_RELAY", L"192.168.1.200").c_str());
  setServerPort(L"9908");
  setMonitorIP(TestAddress("KV_VEXILO_TEST_STATION", L"192.168.1.100").c_str());
  setMonitorPort(L"9905");
  connect(L"IRZ");
  return 0;
}

// A fresh copy, so a later error does not change a text already handed out.
BSTR CVexiloCtrl::getErrorText() { return SysAllocString(m_bstrError); }

short CVexiloCtrl::TaskUpdate(const wchar_t* MonitorIP, short TaskType) {
  if (m_nLinkState != LinkConnected) return -1;
  // The address is stored before the type is checked, so a type outside 0 to 2 still replaces the
  // monitor address but sends no task.
  if (setMonitorIP(MonitorIP) == 1 && TaskType >= 0 && TaskType <= 2) TASKUpdate(m_strMonitorIP.c_str(), TaskType);
  return 1;
}

short CVexiloCtrl::ocxVideoStop() {
  if (m_nConnId != -1) {
    NetDisconnect(m_nConnId);
    BindChannelToConn(m_hChannel, -1);
    SetConnId(-1);
    // Closes the steering methods again and makes a late ready message harmless.
    m_nLinkState = LinkIdle;
  }
  plat::Sleep(100);
  int width = 0, height = 0;
  GetChannelOriginalSize(m_hChannel, &width, &height);
  // Four bytes a pixel, computed in 64 bits so that the product cannot overflow an int: 1920 by
  // 1080 gives 8294400.
  const long long n = static_cast<long long>(width) * height * 4;
  // The length is passed on as an int, hence the upper limit; a channel that reports no size gets
  // no black frame.
  if (n > 0 && n <= 0x7FFFFFFF) {
    std::vector<uint8_t> black(static_cast<size_t>(n), 0);
    MediaSetFrameData(m_hChannel, black.data(), static_cast<int>(n), 0);
  }
  SetChannelMsg(m_hChannel, kIdleText, 40, kOverlayWeight, kOverlayColour, kOverlayPosition);
  MediaChannelSetFPS(m_hChannel, 5.0);
  return 0;
}

// ---- Internal operations ----

int CVexiloCtrl::MapSpeed(int speed) {
  const int s = static_cast<short>(speed);
  // The default speed 16 gives 61; 17 would give 65 and is held at 63, while 0 gives -3 and is
  // raised to 1.
  int mapped = 4 * s - 3;
  if (mapped < 1) mapped = 1;
  if (mapped > 63) mapped = 63;
  return mapped;
}

int CVexiloCtrl::SendPtzCommand(int code, int durationMs, int speed) {
  // Fails without storing an error text, unlike RequireConnected.
  if (m_nLinkState != LinkConnected) return -1;
  const int mapped = MapSpeed(speed);
  switch (code) {
    case PtzUp: PTZUp(m_hChannel, durationMs, mapped); break;
    case PtzDown: PTZDown(m_hChannel, durationMs, mapped); break;
    case PtzLeft: PTZLeft(m_hChannel, durationMs, mapped); break;
    case PtzRight: PTZRight(m_hChannel, durationMs, mapped); break;
    // The four direction stops and the general stop share one call, so stopping one direction
    // stops the others too.
    case PtzUpStop:
    case PtzDownStop:
    case PtzLeftStop:
    case PtzRightStop:
    case PtzStopAll: PTZStop(m_hChannel); break;
    case PtzFocusFar:
      // Focus commands use neither the duration nor the mapped speed.
      if (IrKind()) NetIrFocusFar(m_hChannel);
      else if (CcdKind()) NetCCDFocusFar(m_hChannel);
      break;
    case PtzFocusNear:
      if (IrKind()) NetIrFocusNear(m_hChannel);
      else if (CcdKind()) NetCCDFocusNear(m_hChannel);
      break;
    // Codes without a case, PtzFocusStop among them, send nothing and still return 0.
    default: break;
  }
  return 0;
}

int CVexiloCtrl::ChooseSnapshotFile(wchar_t* path) {
  plat::SaveFileRequest r;
  r.owner = 0;
  r.filters = {{L"Qiv Files(*.qiv)", L"*.qiv;"},
               {L"Image Files(*.jpg;*.bmp;*.png;*.gif)", L"*.jpg;*.jpeg;*.bmp;*.png;*.gif"}};
  r.filterIndex = 1;
  r.defaultExtension = L"qiv";
  // No "file must exist": a snapshot goes to a new file.
  r.flags = plat::kOfnExplorer | plat::kOfnOverwritePrompt | plat::kOfnPathMustExist;
  // The copy below relies on this limit: the caller's buffer has exactly this many characters.
  r.maxChars = kPathChars;
  std::wstring chosen;
  if (!plat::GetSaveFileName(r, &chosen)) return 0;
  // The extra character is the closing zero.
  std::wmemcpy(path, chosen.c_str(), chosen.size() + 1);
  return 1;
}
