// CVexiloCtrl: the viewer control. It watches one station through a relay:
// every network action is an export of the service library, every picture
// is painted by one Pelidor display channel into the control's window.
//
// NOT thread safe: construction, destruction, every dispatch method and
// every window message run on the container's thread, which pumps the
// control window's messages (plat::PumpWindowMessages). Other threads reach
// the control only through messages posted to its window.
#pragma once
#include <atomic>
#include <string>

#include "platform/Com.h"

// Link states of the control.
enum LinkState { LinkIdle = 0, LinkConnecting = 1, LinkConnected = 2 };

// Commands of CVexiloCtrl::SendPtzCommand.
enum PtzCommandCode {
  PtzUp = 1,
  PtzUpStop = 2,
  PtzDown = 3,
  PtzDownStop = 4,
  PtzLeft = 5,
  PtzLeftStop = 6,
  PtzRight = 7,
  PtzRightStop = 8,
  PtzStopAll = 9,
  PtzFocusFar = 10,
  PtzFocusStop = 11,
  PtzFocusNear = 12,
};

// Posted to the control's window when the service re-made a relay link:
// wParam the old connection id, lParam the new one.
constexpr UINT kVexiloRelinkedMsg = 0x0400 + 0x2AC;
// The channel's picture has started (sent by Pelidor).
constexpr UINT WM_CHANNEL_READY = 0x4AC;

class CVexiloCtrl final : public IDispatch, public IKvOleControl {
 public:
  CVexiloCtrl();
  ~CVexiloCtrl();
  CVexiloCtrl(const CVexiloCtrl&) = delete;
  CVexiloCtrl& operator=(const CVexiloCtrl&) = delete;

  // IUnknown
  HRESULT QueryInterface(const IID& iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch: the 22 methods of _DVexilo by name and id.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override;
  // IKvOleControl
  HRESULT Activate(HWND container) override;
  HRESULT GetWindow(HWND* wnd) override;
  HRESULT SetExtent(int width, int height) override;
  HRESULT Draw(HDC dc, int width, int height) override;
  HRESULT Deactivate() override;

  // Dispatch methods (ids 1 to 22).
  short setServerIP(const wchar_t* SeverIP);
  short setServerPort(const wchar_t* SeverPort);
  short setMonitorIP(const wchar_t* MonitorIP);
  short setMonitorPort(const wchar_t* MonitorPort);
  short connect(const wchar_t* cameraType);
  short startOp();
  short stopOP();
  short opLeft();
  short opRight();
  short opTop();
  short opDown();
  short opCCDNear();
  short opCCDFar();
  short opIRNear();
  short opIRFar();
  short opAuto();
  short photoCCD();
  short photoIR();
  short VexiloTest();
  BSTR getErrorText();  // the caller frees it
  short TaskUpdate(const wchar_t* MonitorIP, short TaskType);
  short ocxVideoStop();

  int SendPtzCommand(int code, int durationMs, int speed);
  int StartConnect();
  // Runs the save dialog; the chosen path with its zero into `path` (260
  // characters). 1 when chosen, 0 when cancelled.
  int ChooseSnapshotFile(wchar_t* path);
  // The mapped head speed: 4 x s - 3 of the 16-bit value s, kept in 1..63.
  static int MapSpeed(int speed);

 private:
  int OnCreate();
  LPARAM WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  void OnDraw(HDC dc);
  void OnRelinked(int oldConn, int newConn);
  void SetError(const wchar_t* text);
  // False, with the error stored, until the picture has started.
  bool RequireConnected();
  short PtzFamily(int code);
  bool ReadAddress(const wchar_t* text, std::wstring* out);
  bool ReadPort(const wchar_t* text, int* out);
  // A setter's result: 1 when its text was read, else 0 with `error` stored.
  short Accept(bool read, const wchar_t* error);
  void SetConnId(int connId);
  // The camera kind of connect: IR, IRZ, CCD or CCDZ.
  bool IrKind() const { return m_nCameraKind == 0 || m_nCameraKind == 1; }
  bool CcdKind() const { return m_nCameraKind == 2 || m_nCameraKind == 3; }

  std::atomic<ULONG> m_refs{1};
  HWND m_hWnd = 0;

  int m_hChannel;
  int m_nConnId = -1;
  int m_nLinkState = LinkIdle;
  int m_nCameraKind = 1;
  std::wstring m_strServerIP;
  std::wstring m_strMonitorIP;
  int m_nServerPort = 9908;
  int m_nMonitorPort = 9905;
  int m_bManual = 0;
  wchar_t* m_bstrError = nullptr;  // 260 characters, owned
};
