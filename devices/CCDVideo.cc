#include "devices/CCDVideo.h"

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "devices/SyntheticVideo.h"
#include "devices/VideoIo.h"
#include "kvtool/ConfigUtil.h"
#include "platform/Sync.h"

namespace {

constexpr uint32_t kWidth = kCcdFrameWidth;
constexpr uint32_t kHeight = kCcdFrameHeight;
constexpr uint32_t kStride = kCcdFrameStride;
constexpr uint32_t kBufferCount = 4;

// A memory-mapped capture buffer's description, for QUERYBUF, QBUF and DQBUF.
v4l2_buffer MmapBuffer(uint32_t index) {
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  b.index = index;
  return b;
}

}  // namespace

// State of one opened device, held through shared_ptr by CCDVideo and by the capture thread, so it
// outlives m_pSession when the thread stops itself. A descriptor of -1 means not open, which is
// what Release tests.
struct CCDVideo::Session {
  struct Buffer {
    void* data;
    size_t length;
  };
  VideoIo* io = nullptr;
  int fd = -1;
  int wakeFd = -1;  // readable: the capture thread is to end
  std::string card;
  std::vector<Buffer> buffers;
  bool streaming = false;
  plat::Thread thread;
  // Stopped from its own callback: the thread releases the device as it ends.
  std::atomic<bool> releaseOnExit{false};
};

CCDVideo::CCDVideo() = default;

CCDVideo::~CCDVideo() {
  // Must not run on the capture thread: Stop would park the session in m_pExited and Reap would
  // then make the thread join itself.
  Stop();
  Close();
  Reap();
}

// Undoes whatever part of the setup was reached, and resets each field so that a second call does
// nothing. Buffers are unmapped before VIDIOC_REQBUFS with count 0 frees them, since drivers may
// refuse while mappings remain.
void CCDVideo::Release(Session& s) {
  VideoIo& io = *s.io;
  if (s.fd >= 0) {
    if (s.streaming) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      io.Ioctl(s.fd, VIDIOC_STREAMOFF, &type);
      s.streaming = false;
    }
    for (const Session::Buffer& b : s.buffers) io.Unmap(b.data, b.length);
    if (!s.buffers.empty()) {
      v4l2_requestbuffers req{};
      req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      req.memory = V4L2_MEMORY_MMAP;
      io.Ioctl(s.fd, VIDIOC_REQBUFS, &req);
    }
    s.buffers.clear();
    io.Close(s.fd);
    s.fd = -1;
  }
  if (s.wakeFd >= 0) {
    ::close(s.wakeFd);
    s.wakeFd = -1;
  }
}

int CCDVideo::Connect() {
  if (m_pSession) return 1;
  const std::string device = CDynamicConfigUtil::GetInstance()->GetValue(kCcdDeviceKey);
  auto s = std::make_shared<Session>();
  s->io = &ChooseVideoIo(device);
  VideoIo& io = *s->io;
  // Driver 0: the named node, else the first one that can stream captures.
  std::vector<std::string> nodes;
  if (device.empty() || device == kSyntheticDevice || device == kSyntheticPatternDevice)
    nodes = io.ListNodes();
  else
    nodes.push_back(device);
  for (const std::string& node : nodes) {
    int fd = io.Open(node);
    if (fd < 0) continue;
    v4l2_capability cap{};
    if (io.Ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
      uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
      if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING)) {
        s->fd = fd;
        s->card.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
        break;
      }
    }
    io.Close(fd);
  }
  if (s->fd < 0) return 0;
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_pSession = s;
  if (s->wakeFd < 0 || !SetupCapture()) {
    Release(*s);
    m_pSession.reset();
    return 0;
  }
  return 1;
}

int CCDVideo::SetupCapture() {
  if (!m_pSession) return 0;
  Session& s = *m_pSession;
  VideoIo& io = *s.io;
  // Frame rate, where the driver lets it be set.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (io.Ioctl(s.fd, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    parm.parm.capture.timeperframe.numerator = 1;
    // 1000 / 50 gives 20, so an interval of 1/20 second is asked for. Drivers without
    // V4L2_CAP_TIMEPERFRAME keep their own rate.
    parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(1000 / m_nMsPerFrame);
    if (io.Ioctl(s.fd, VIDIOC_S_PARM, &parm) != 0) return 0;
  }
  // The crop reads packed YUYV rows of 1280 bytes: any other answer fails.
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = kWidth;
  fmt.fmt.pix.height = kHeight;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  if (io.Ioctl(s.fd, VIDIOC_S_FMT, &fmt) != 0) return 0;
  const v4l2_pix_format& pix = fmt.fmt.pix;
  // VIDIOC_S_FMT may succeed yet write back a different format, so the answer is compared, not
  // just the return code.
  if (pix.pixelformat != V4L2_PIX_FMT_YUYV || pix.width != kWidth || pix.height != kHeight ||
      pix.bytesperline != kStride)
    return 0;
  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (io.Ioctl(s.fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) return 0;
  // The driver may grant a number other than the four asked for; req.count now holds the real one.
  // Each mapping is recorded at once, so that Release can unmap those made before a failure.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b = MmapBuffer(i);
    if (io.Ioctl(s.fd, VIDIOC_QUERYBUF, &b) != 0) return 0;
    void* p = io.Map(s.fd, b.length, static_cast<off_t>(b.m.offset));
    if (p == nullptr) return 0;
    s.buffers.push_back({p, b.length});
  }
  // The driver fills only queued buffers, so all are handed over before streaming starts.
  for (uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer b = MmapBuffer(i);
    if (io.Ioctl(s.fd, VIDIOC_QBUF, &b) != 0) return 0;
  }
  return 1;
}

int CCDVideo::StartStreaming() {
  std::shared_ptr<Session> s = m_pSession;
  if (!s) return 0;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool ok = s->io->Ioctl(s->fd, VIDIOC_STREAMON, &type) == 0;
  if (ok) {
    // Set before the thread is started, so that Release turns streaming off if the start fails.
    s->streaming = true;
    try {
      ok = s->thread.Start("CCDCapture", [this, s] { CaptureThread(this, s); });
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    // Not left half open: the device goes back to whoever wants it.
    Release(*s);
    m_pSession.reset();
    return 0;
  }
  return 1;
}

void CCDVideo::CaptureThread(CCDVideo* self, std::shared_ptr<Session> s) {
  const uint32_t me = plat::CurrentThreadId();
  // Published before the first callback, so that Stop can tell it is being called from inside a
  // frame.
  self->m_CurrentTid.store(me);
  VideoIo& io = *s->io;
  while (!s->releaseOnExit.load()) {
    // There is no timeout: with an idle camera, wakeFd is what gets the thread out of poll. It is
    // tested first, so a stop wins over a waiting frame.
    pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // the device is gone
      continue;
    }
    // The index 0 is only a filler; VIDIOC_DQBUF overwrites it with the buffer that was filled.
    v4l2_buffer b = MmapBuffer(0);
    if (io.Ioctl(s->fd, VIDIOC_DQBUF, &b) != 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (b.index < s->buffers.size()) {
      const Session::Buffer& buf = s->buffers[b.index];
      size_t used = b.bytesused < buf.length ? b.bytesused : buf.length;
      self->OnVideoStream(static_cast<const unsigned char*>(buf.data), static_cast<int>(used));
    }
    if (s->releaseOnExit.load()) break;
    if (io.Ioctl(s->fd, VIDIOC_QBUF, &b) != 0) break;
  }
  // Each id is cleared only if it is still this thread's own. After a stop from inside, the id has
  // moved to m_ExitedTid, and m_CurrentTid is not this thread's to touch.
  uint32_t expect = me;
  self->m_CurrentTid.compare_exchange_strong(expect, 0);
  expect = me;
  self->m_ExitedTid.compare_exchange_strong(expect, 0);
  // Done before the thread ends, so that once Reap's join returns the device is closed. Otherwise
  // the release is left to Close.
  if (s->releaseOnExit.load()) Release(*s);
}

void CCDVideo::OnVideoStream(const unsigned char* data, int length) {
  if (m_RawFn != nullptr) m_RawFn(m_RawUser, data, length);
}

void CCDVideo::Stop() {
  std::shared_ptr<Session> s = m_pSession;
  if (!s || s->releaseOnExit.load()) return;
  if (s->wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t w = ::write(s->wakeFd, &one, sizeof(one));
    (void)w;
  }
  if (OnCaptureThread()) {
    // From inside a frame: the thread ends after it and releases the device;
    // the frame stays valid until then.
    m_ExitedTid.store(m_CurrentTid.exchange(0));
    m_pExited = s;
    s->releaseOnExit.store(true);
    m_pSession.reset();
    return;
  }
  // After the join no one else uses the buffers, so streaming can be turned off here; the session
  // stays in m_pSession until Close.
  s->thread.Join();
  if (s->streaming) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s->io->Ioctl(s->fd, VIDIOC_STREAMOFF, &type);
    s->streaming = false;
  }
}

void CCDVideo::Close() {
  std::shared_ptr<Session> s = std::move(m_pSession);
  if (!s) return;
  if (s->thread.Joinable()) {
    // Close without Stop.
    m_pSession = s;
    Stop();
    s = std::move(m_pSession);
    if (!s) return;
  }
  Release(*s);
}

void CCDVideo::Reap() {
  if (!m_pExited) return;
  m_pExited->thread.Join();
  m_pExited.reset();
}

std::string CCDVideo::DriverDescription() const { return m_pSession ? m_pSession->card : std::string(); }

bool CCDVideo::OnCaptureThread() const {
  uint32_t t = m_CurrentTid.load();
  return t != 0 && t == plat::CurrentThreadId();
}

bool CCDVideo::OnAnyCaptureThread() const {
  uint32_t me = plat::CurrentThreadId();
  return m_CurrentTid.load() == me || m_ExitedTid.load() == me;
}
