// A simulated Pelco-D pan-tilt head on a pseudo-terminal.
//
// The head answers at address 2 (pan-tilt) and address 1 (CCD zoom lens) and
// knows the IR lens stop A5 FF 00. It logs every frame it receives with a
// millisecond time stamp and keeps its pan/tilt position and presets, so a
// test or a sample host can ask where the head is.
#pragma once
#include <termios.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptzsim {

// Milliseconds of the steady clock (the clock of every time stamp here).
int64_t NowMs();

enum class FrameKind {
  kPelco,       // 7-byte frame with a good checksum
  kIrLensStop,  // A5 FF 00
  kBad,         // bad checksum or bytes that start no frame; ignored
};

struct Frame {
  int64_t ms = 0;  // NowMs() when the frame's last byte was read
  FrameKind kind = FrameKind::kBad;
  std::vector<uint8_t> bytes;
};

// "<ms> FF 02 00 04 10 00 16", with " bad" after a bad frame.
std::string FormatFrame(const Frame& f);

// Cuts a byte stream into frames. A Pelco-D frame is recognised by its
// checksum, since 0xFF also occurs inside frames and in the IR lens stop and
// writes arrive merged or split. NOT thread safe.
class FrameParser {
 public:
  // Adds bytes read at `ms`; returns the frames completed by them.
  std::vector<Frame> Feed(const uint8_t* data, size_t n, int64_t ms);
  // Gives the bytes still waiting for the rest of a frame as one bad frame.
  std::vector<Frame> Flush(int64_t ms);
  size_t Pending() const { return buf_.size(); }

 private:
  std::vector<Frame> Parse(int64_t ms, bool flush);
  std::vector<uint8_t> buf_;
};

struct Position {
  double pan = 0;
  double tilt = 0;
};

struct HeadState {
  double pan = 0;        // units; right is positive, a speed byte s moves s units/s
  double tilt = 0;       // units; up is positive
  uint8_t motion = 0;    // command 2 of the move under way (0x02 right, 0x04 left,
                         // 0x08 up, 0x10 down, or'ed), 0 when still
  uint8_t panSpeed = 0;
  uint8_t tiltSpeed = 0;
  bool travelling = false;  // on its way to a preset
  std::map<int, Position> presets;
  int lensZoom = 0;  // +1 zooming tele, -1 zooming wide, 0 still
  bool lensPreset1 = false;
  int irLensStops = 0;
  int badFrames = 0;
};

// The simulated head. Thread safe.
class SimHead {
 public:
  static constexpr double kPresetSpeed = 100.0;  // units/s on the way to a preset

  SimHead() = default;
  ~SimHead();
  SimHead(const SimHead&) = delete;
  SimHead& operator=(const SimHead&) = delete;

  // Opens a pseudo-terminal pair, puts the slave in raw mode and starts
  // reading. False (errno set) when no pair can be made.
  bool Open();
  // Stops reading and closes both sides.
  void Close();
  // Device path of the slave, the host's end of the line.
  const std::string& SlavePath() const { return slavePath_; }

  std::vector<Frame> Frames() const;
  void ClearFrames();
  // True once the log holds at least `count` frames; false after timeoutMs.
  bool WaitForFrames(size_t count, int timeoutMs) const;
  HeadState State() const;
  // Puts the head at `p`, still: a real head keeps its place while its host
  // restarts.
  void Place(const Position& p);
  // Bytes from the head to the host.
  bool Reply(const uint8_t* data, size_t n);
  // True once at least `n` bytes wait on the host's side of the line, unread;
  // false after timeoutMs. The terminal layer hands written bytes on later.
  bool WaitUnread(size_t n, int timeoutMs) const;
  // The line settings that the host's side set on the terminal.
  bool LineSettings(termios* t) const;
  // Called on the reading thread for every frame after it is logged.
  void SetFrameSink(std::function<void(const Frame&)> sink);

 private:
  void ReadLoop();
  void Apply(const Frame& f);  // holds m_
  void Advance(int64_t now) const;  // holds m_

  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::thread reader_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Frame> log_;
  mutable HeadState head_;
  Position target_;
  mutable int64_t lastMs_ = 0;
  std::function<void(const Frame&)> sink_;
};

}  // namespace ptzsim
