#include "devices/SyntheticVideo.h"

#include <linux/videodev2.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "pelidor/PelidorSim.h"
#include "site/SiteScene.h"

struct SyntheticVideoIo::Camera {
  int fd = -1;  // the deadline timer
  std::vector<std::vector<uint8_t>> buffers;
  // Indices into buffers, oldest first, each at most once.
  std::deque<uint32_t> queued;
  bool streaming = false;
  uint64_t deadlines = 0;  // deadlines passed since the stream began
  // Counts frames handed out; missed deadlines don't advance it.
  uint32_t sequence = 0;
};

namespace {

constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 8;

int Fail(int err) {
  errno = err;
  return -1;
}

// Overwrites whatever the client asked for, so the client must read the format back.
void FillFormat(v4l2_pix_format* pix) {
  std::memset(pix, 0, sizeof(*pix));
  pix->width = SyntheticVideoIo::kWidth;
  pix->height = SyntheticVideoIo::kHeight;
  pix->pixelformat = V4L2_PIX_FMT_YUYV;
  pix->field = V4L2_FIELD_NONE;
  pix->bytesperline = SyntheticVideoIo::kStride;
  pix->sizeimage = SyntheticVideoIo::kFrameBytes;
  pix->colorspace = V4L2_COLORSPACE_SRGB;
}

}  // namespace

SyntheticVideoIo::SyntheticVideoIo(Picture picture) : m_Picture(picture) {}

SyntheticVideoIo::~SyntheticVideoIo() {
  for (auto& kv : m_Cameras) ::close(kv.second->fd);
}

SyntheticVideoIo& SyntheticCamera() {
  static SyntheticVideoIo* io = new SyntheticVideoIo(SyntheticVideoIo::Picture::kSite);
  return *io;
}

SyntheticVideoIo& SyntheticPatternCamera() {
  static SyntheticVideoIo* io = new SyntheticVideoIo(SyntheticVideoIo::Picture::kCodedPattern);
  return *io;
}

void SyntheticVideoIo::RenderSite(uint8_t* frame) {
  double pan, tilt;
  PelidorSimGetAim(&pan, &tilt);
  site::CSiteScene::Get().ViewYuyv(pan, tilt, kWidth, kHeight, frame);
}

void SyntheticVideoIo::Render(uint32_t frameNo, uint8_t* frame) {
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = frame + static_cast<size_t>(y) * kStride;
    for (int x = 0; x < kWidth; x += 2) {
      // The pair at (2, 1) of frame 1 is 1 | 512 | 262144 = 0x00040201, stored as 01 02 04 00. x /
      // 2 reaches 319 and y 479, so each fits its 9 bits; the frame number wraps after 16384
      // frames.
      uint32_t w = PairWord(x, y, frameNo);
      uint8_t* p = row + x * 2;
      p[0] = static_cast<uint8_t>(w);
      p[1] = static_cast<uint8_t>(w >> 8);
      p[2] = static_cast<uint8_t>(w >> 16);
      p[3] = static_cast<uint8_t>(w >> 24);
    }
  }
}

std::vector<std::string> SyntheticVideoIo::ListNodes() { return {kSyntheticDevice}; }

int SyntheticVideoIo::Open(const std::string&) {
  if (m_Picture == Picture::kSite) site::CSiteScene::Get();  // drawn before the first frame is due
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  plat::MutexLock g(m_Lock);
  auto c = std::make_unique<Camera>();
  c->fd = fd;
  m_Cameras[fd] = std::move(c);
  return fd;
}

int SyntheticVideoIo::Close(int fd) {
  std::unique_ptr<Camera> c;
  {
    plat::MutexLock g(m_Lock);
    auto it = m_Cameras.find(fd);
    if (it == m_Cameras.end()) return Fail(EBADF);
    c = std::move(it->second);
    m_Cameras.erase(it);
  }
  return ::close(fd);
}

int SyntheticVideoIo::OpenCount() {
  plat::MutexLock g(m_Lock);
  return static_cast<int>(m_Cameras.size());
}

int SyntheticVideoIo::Ioctl(int fd, unsigned long request, void* arg) {
  plat::MutexLock g(m_Lock);
  auto it = m_Cameras.find(fd);
  if (it == m_Cameras.end()) return Fail(EBADF);
  if (arg == nullptr) return Fail(EFAULT);
  return DoIoctl(*it->second, request, arg);
}

int SyntheticVideoIo::DoIoctl(Camera& c, unsigned long request, void* arg) {
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* cap = static_cast<v4l2_capability*>(arg);
      std::memset(cap, 0, sizeof(*cap));
      std::strncpy(reinterpret_cast<char*>(cap->driver), "kvsynth", sizeof(cap->driver) - 1);
      std::strncpy(reinterpret_cast<char*>(cap->card), "Synthetic YUYV camera", sizeof(cap->card) - 1);
      std::strncpy(reinterpret_cast<char*>(cap->bus_info), "platform:synthetic", sizeof(cap->bus_info) - 1);
      cap->version = 0x00010000;
      cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      if (request == VIDIOC_S_FMT && !c.buffers.empty()) return Fail(EBUSY);
      FillFormat(&f->fmt.pix);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      std::memset(&p->parm.capture, 0, sizeof(p->parm.capture));
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      p->parm.capture.timeperframe.numerator = kPeriodMs;
      p->parm.capture.timeperframe.denominator = 1000;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* r = static_cast<v4l2_requestbuffers*>(arg);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return Fail(EINVAL);
      if (c.streaming) return Fail(EBUSY);
      c.queued.clear();
      c.buffers.clear();
      if (r->count == 0) return 0;
      uint32_t n = r->count < kMinBuffers ? kMinBuffers : r->count > kMaxBuffers ? kMaxBuffers : r->count;
      c.buffers.assign(n, std::vector<uint8_t>(kFrameBytes, 0));
      r->count = n;
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= c.buffers.size())
        return Fail(EINVAL);
      bool isQueued = false;
      for (uint32_t q : c.queued) isQueued |= q == b->index;
      if (request == VIDIOC_QBUF) {
        if (isQueued) return Fail(EINVAL);
        c.queued.push_back(b->index);
        b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED;
        return 0;
      }
      b->length = kFrameBytes;
      b->m.offset = b->index * static_cast<uint32_t>(kFrameBytes);
      b->flags = V4L2_BUF_FLAG_MAPPED | (isQueued ? V4L2_BUF_FLAG_QUEUED : 0);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || !c.streaming)
        return Fail(EINVAL);
      uint64_t due = 0;
      if (::read(c.fd, &due, sizeof(due)) != static_cast<ssize_t>(sizeof(due)) || due == 0) return Fail(EAGAIN);
      c.deadlines += due;
      if (c.queued.empty()) return Fail(EAGAIN);  // no buffer: the frame is lost
      uint32_t index = c.queued.front();
      c.queued.pop_front();
      if (m_Picture == Picture::kSite)
        RenderSite(c.buffers[index].data());
      else
        Render(static_cast<uint32_t>(c.deadlines - 1), c.buffers[index].data());
      b->index = index;
      b->bytesused = kFrameBytes;
      b->length = kFrameBytes;
      b->field = V4L2_FIELD_NONE;
      b->sequence = c.sequence++;
      b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      b->timestamp.tv_sec = now.tv_sec;
      b->timestamp.tv_usec = now.tv_nsec / 1000;
      return 0;
    }
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return Fail(EINVAL);
      itimerspec t{};
      if (request == VIDIOC_STREAMON) {
        if (c.buffers.empty()) return Fail(EINVAL);
        if (c.streaming) return 0;
        // Deadlines on the absolute clock: a late reader never shifts them.
        clock_gettime(CLOCK_MONOTONIC, &t.it_value);
        t.it_value.tv_nsec += kPeriodMs * 1000000L;
        if (t.it_value.tv_nsec >= 1000000000L) {
          t.it_value.tv_nsec -= 1000000000L;
          ++t.it_value.tv_sec;
        }
        t.it_interval.tv_nsec = kPeriodMs * 1000000L;
        if (::timerfd_settime(c.fd, TFD_TIMER_ABSTIME, &t, nullptr) != 0) return -1;
        c.deadlines = 0;
        c.streaming = true;
        return 0;
      }
      ::timerfd_settime(c.fd, 0, &t, nullptr);
      uint64_t drop;
      while (::read(c.fd, &drop, sizeof(drop)) > 0) {
      }
      c.streaming = false;
      c.queued.clear();
      return 0;
    }
    default:
      return Fail(ENOTTY);
  }
}

void* SyntheticVideoIo::Map(int fd, size_t length, off_t offset) {
  plat::MutexLock g(m_Lock);
  auto it = m_Cameras.find(fd);
  if (it == m_Cameras.end() || offset < 0 || offset % kFrameBytes != 0 || length > static_cast<size_t>(kFrameBytes)) {
    errno = EINVAL;
    return nullptr;
  }
  size_t index = static_cast<size_t>(offset / kFrameBytes);
  if (index >= it->second->buffers.size()) {
    errno = EINVAL;
    return nullptr;
  }
  return it->second->buffers[index].data();
}

int SyntheticVideoIo::Unmap(void* addr, size_t) { return addr != nullptr ? 0 : Fail(EINVAL); }
