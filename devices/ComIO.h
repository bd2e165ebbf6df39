// Serial port of the pan-tilt head and the lenses.
#pragma once
#include "platform/Serial.h"
#include "platform/WinTypes.h"

// One serial port, 8N1 in raw mode. Opened through its Windows name
// ("COM%d", "\\.\COM%d"), which plat::SerialDevicePath maps to a device.
//
// NOT thread safe: callers that share an object serialise their calls. The
// timed methods block the calling thread for their delay.
class KV_EXPORT CComIO {
 public:
  CComIO();
  // Copies share the port through a duplicated descriptor, so each object
  // closes only its own.
  CComIO(const CComIO& other);
  CComIO& operator=(const CComIO& other);
  ~CComIO();

  // 1 while the port is open, else 0.
  int IsOpen() const;
  // Opens port `port` (closing the port this object had open first): raw
  // 8N1 at the stored baud rate, RTS raised, both queues purged. 1 opened,
  // 0 failed (the object is then closed; a port below 0 fails at once and
  // leaves the object as it was).
  int OpenCom(int port);
  // Closes the port when open. Always 1.
  int CloseCom();
  // Stores the baud rate and, when open, applies it to the line. The stored
  // value again does nothing.
  void SetBaudRate(int baud);

  // Writes the bytes (waiting at most length + 1000 ms). 0 when the port is
  // closed, else 1, whatever the write achieved.
  int SendComCmd(const unsigned char* data, int length);
  // The same write, then, with a non-null reply buffer, reads the bytes that
  // have already arrived, at most 10 and at most replyLength. Never blocks.
  int SendComCmd(const unsigned char* data, int length, unsigned char* reply, int replyLength);

  // Timed pairs: write `data`, wait delayMs (0 when negative), then write
  // the second part. 0 when the port is closed (no wait, nothing written);
  // else the second write's result.
  int SendIRComCmd(const unsigned char* data, int length, int delayMs);   // then A5 FF 00
  int SendCCDComCmd(const unsigned char* data, int length, int delayMs);  // then 3 lens stops
  // Frame, wait, the same frame again; no stop.
  int SendCCD_Zoom_Wide(int delayMs);   // FF 01 00 40 00 00 41
  int SendCCD_Zoom_Tele(int delayMs);   // FF 01 00 20 00 00 21
  int SendCCDPresetSave(int delayMs);   // FF 01 00 03 00 01 05
  int SendCCDPresetExec(int delayMs);   // FF 01 00 07 00 01 09

 private:
  int _Write(const unsigned char* data, int length);
  int _SendTwice(const unsigned char* frame, int delayMs);
  void _ApplyLineSettings();

  int m_hCom;                     // descriptor; -1 while closed
  int m_nPort;                    // number last opened
  plat::SerialState m_dcb;        // line settings last applied
  plat::SerialTimeouts m_timeouts;
  int m_nBaudRate;
};
