// Frame packets and the buffer sets they come from.
#include "messages/FrameBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kvtool/ConfigUtil.h"
#include "messages/ByteOrder.h"
#include "messages/CLZW.h"
#include "messages/FrameBufferCodecs.h"
#include "platform/Tick.h"

namespace {

// Packs picture sections into frame packets held in reusable buffers and lends those buffers out
// by section mask. A buffer is prepared for a mask, filled by the section setters, then given its
// table and gather list by Finish. Each queued send holds one use, and GetBuffer prepares a buffer
// again only when its uses are back. The set and its buffers share one SetCore through shared_ptr,
// so a late ReleaseUse still finds the lock and the detached list after the set is gone. Finish
// has to come before EndRound, which moves the frame number on.
constexpr uint16_t kPacketTag = 0x0F02;
constexpr uint16_t kFramePacketType = 0x8106;
constexpr int32_t kQueueAgeLimit = 30001;  // ms after the last queueing

}  // namespace

// Storage of a set that its buffers keep alive: the frame number, the set
// lock and the lists. Buffers that the set has let go of while they were
// still queued wait in `detached` for their last use.
struct FrameBuffer::SetCore {
  plat::CriticalSection lock;
  std::atomic<uint32_t> frameNumber{1};
  std::map<DWORD, FrameBuffer*> map KV_GUARDED_BY(lock);
  std::deque<FrameBuffer*> freeList KV_GUARDED_BY(lock);
  std::list<FrameBuffer*> all KV_GUARDED_BY(lock);
  std::vector<FrameBuffer*> detached KV_GUARDED_BY(lock);
  std::atomic<CIOCP*> engine{nullptr};
  FrameSetCodecs codecs;

  // A new buffer of `owner`, listed as owned and free; null when it cannot
  // be made.
  FrameBuffer* MakeBufferLocked(FrameBufferSet* owner) KV_REQUIRES(lock) {
    FrameBuffer* b = new (std::nothrow) FrameBuffer(owner);
    if (b == nullptr) return nullptr;
    all.push_back(b);
    freeList.push_back(b);
    return b;
  }
};

int FrameSectionIndex(int type) {
  for (int i = 0; i < kFrameSectionCount; ++i)
    if (kFrameSectionTypes[i] == type) return i;
  return -1;
}

// FrameBuffer ----------------------------------------------------------------

FrameBuffer::FrameBuffer(FrameBufferSet* owner) {
  m_pHeader = new (std::nothrow) uint8_t[kFrameHeaderSize];
  if (m_pHeader != nullptr) std::memset(m_pHeader, 0, kFrameHeaderSize);
  SetOwner(owner);
}

FrameBuffer::~FrameBuffer() {
  delete[] m_pHeader;
  for (uint8_t*& s : m_pSection) {
    delete[] s;
    s = nullptr;
  }
}

// Shares the set's storage but enters none of its lists. A buffer attached by this call alone,
// such as a dispatcher slot, is not freed by the set's destructor and has to go through Dispose.
void FrameBuffer::SetOwner(FrameBufferSet* owner) {
  m_pOwner = owner;
  m_Core = owner != nullptr ? owner->m_Core : nullptr;
}

void FrameBuffer::ResetHeader() {
  m_HeaderLen = kPacketHeaderSize;
  m_GatherCount = 0;
  if (m_pHeader == nullptr) return;
  // This also zeroes the size at byte 8, so TotalSize gives 0 until Finish has run again.
  std::memset(m_pHeader, 0, kFrameHeaderSize);
  PutLe16(m_pHeader, kPacketTag);
  PutLe16(m_pHeader + 2, kFramePacketType);
  PutLe32(m_pHeader + 4, CConfigUtil::GetInstance()->GetStationId());
}

void FrameBuffer::Reset() {
  // Zeroing the use count forgets queued sends, so Reset may run only while none is outstanding.
  // The wanted mask is left as it is.
  m_UseCount.store(0);
  m_ProducerCount.store(0);
  m_ProducerFlags.store(0);
  {
    plat::CsGuard g(m_Lock);
    m_DoneMask = 0;
    for (int& len : m_SectionLen) len = 0;
  }
  ResetHeader();
}

void FrameBuffer::Prepare(DWORD mask) {
  m_WantedMask = mask;
  for (int i = 0; i < kFrameSectionCount; ++i) {
    // Section buffers are kept from one packet to the next. Mask 0x09 makes those of index 0 and 3
    // (sections 2 and 8) if they are missing. After a failed allocation the pointer stays null and
    // the section setters return 0.
    if ((mask & (1u << i)) && m_pSection[i] == nullptr)
      m_pSection[i] = new (std::nothrow) uint8_t[kFrameSectionSizes[i]];
  }
  Reset();
}

int FrameBuffer::SectionLength(int index) const {
  plat::CsGuard g(m_Lock);
  return m_SectionLen[index];
}

DWORD FrameBuffer::DoneMask() {
  plat::CsGuard g(m_Lock);
  return m_DoneMask;
}

void FrameBuffer::ClearSection(int index) {
  if (index < 0 || index >= kFrameSectionCount) return;
  plat::CsGuard g(m_Lock);
  m_SectionLen[index] = 0;
}

DWORD FrameBuffer::MarkSectionDone(int index) {
  plat::CsGuard g(m_Lock);
  if (index >= 0 && index < kFrameSectionCount) {
    m_DoneMask |= 1u << index;
    // Length 0 makes Finish leave the section out, while the done bit still lets the packet count
    // as complete.
    m_SectionLen[index] = 0;
  }
  return m_DoneMask;
}

DWORD FrameBuffer::SetIrSection(const uint8_t* raw, int rawLen, CLZW* codec, uint32_t value) {
  uint8_t* sec = m_pSection[0];
  if ((DoneMask() & 1u) || sec == nullptr) return 0;
  sec[0] = FrameSectionRawIR;
  sec[1] = sec[2] = sec[3] = 0;
  PutLe32(sec + 4, value);
  int packed = 0;
  if (codec != nullptr && raw != nullptr && rawLen > 0) {
    // The code stream gets no more room than the raw frame took, and at most 221304 bytes. If
    // `packed` stays 0 the section is just the 8 leading bytes.
    int capacity = std::min(rawLen, kFrameSectionSizes[0] - 8);
    codec->Compress(raw, rawLen, sec + 8, capacity, packed);
  }
  // The section bytes are written before this point. Length and done bit then change together, so
  // whoever sees the bit under the lock also finds the bytes finished.
  plat::CsGuard g(m_Lock);
  m_DoneMask |= 1u;
  m_SectionLen[0] = 8 + packed;
  return m_DoneMask;
}

// The index is not checked here; the callers pass 3 or 4. That allows 102396 data bytes for
// section 8 and 153596 for section 9. Length 0 is accepted, even with null data, and gives a
// 4-byte section.
DWORD FrameBuffer::SetPlainSection(int index, const uint8_t* data, int len) {
  uint8_t* sec = m_pSection[index];
  DWORD bit = 1u << index;
  if (DoneMask() & bit) return 0;
  if (sec == nullptr || len < 0 || len > kFrameSectionSizes[index] - 4 || (data == nullptr && len > 0))
    return 0;
  sec[0] = kFrameSectionTypes[index];
  sec[1] = sec[2] = sec[3] = 0;
  if (len > 0) std::memcpy(sec + 4, data, static_cast<size_t>(len));
  plat::CsGuard g(m_Lock);
  m_DoneMask |= bit;
  m_SectionLen[index] = len + 4;
  return m_DoneMask;
}

DWORD FrameBuffer::SetSection8(const uint8_t* data, int len) {
  return SetPlainSection(3, data, len);
}

DWORD FrameBuffer::SetSection9(const uint8_t* data, int len) {
  return SetPlainSection(4, data, len);
}

void FrameBuffer::Finish() {
  if (m_pHeader == nullptr) return;
  int lens[kFrameSectionCount];
  {
    plat::CsGuard g(m_Lock);
    // One copy of the lengths serves both loops below, so the count, the table and the gather list
    // agree.
    std::copy(m_SectionLen, m_SectionLen + kFrameSectionCount, lens);
  }
  uint32_t frameNumber = m_Core ? m_Core->frameNumber.load() : 0;
  PutLe32(m_pHeader + 24, frameNumber);
  int n = 0;
  for (int i = 0; i < kFrameSectionCount; ++i)
    if (lens[i] > 0 && m_pSection[i] != nullptr) ++n;
  m_pHeader[28] = static_cast<uint8_t>(n);
  // Offsets count from byte 24, so the first section lies behind 5 bytes of frame number and count
  // and the n entries. With section 2 of 100 bytes and section 8 of 50, n is 2, the offsets are 15
  // and 115, the header takes 39 bytes and the total ends at 189.
  uint32_t offset = 5u * n + 5u;
  uint32_t total = 29u + 5u * n;
  int entry = 0;
  for (int i = 0; i < kFrameSectionCount; ++i) {
    if (lens[i] <= 0 || m_pSection[i] == nullptr) continue;
    uint8_t* e = m_pHeader + 29 + 5 * entry;
    e[0] = kFrameSectionTypes[i];
    PutLe32(e + 1, offset);
    ++entry;
    // `entry` is already raised, so sections start at gather index 1 and index 0 stays for the
    // header.
    m_Gather[entry] = FrameGather{static_cast<uint32_t>(lens[i]), m_pSection[i]};
    offset += static_cast<uint32_t>(lens[i]);
    total += static_cast<uint32_t>(lens[i]);
  }
  m_HeaderLen = 29 + 5 * n;
  m_Gather[0] = FrameGather{static_cast<uint32_t>(m_HeaderLen), m_pHeader};
  m_GatherCount = 1 + n;
  PutLe32(m_pHeader + 12, plat::GetTickCount());
  PutLe32(m_pHeader + 8, total);
}

DWORD FrameBuffer::TotalSize() const {
  return m_pHeader != nullptr ? GetLe32(m_pHeader + 8) : 0;
}

LONG FrameBuffer::ReleaseUse() {
  // Copied before the count drops, because another thread may free the buffer right after that.
  // The copy also keeps the lock alive when deleting the buffer gives up its own reference.
  std::shared_ptr<SetCore> core = m_Core;
  FrameBuffer* self = this;
  LONG n = --m_UseCount;
  if (n <= 0 && core) {
    // From here on only the pointer value is used unless it is still ours.
    plat::CsGuard g(core->lock);
    auto it = std::find(core->detached.begin(), core->detached.end(), self);
    // A listed buffer has not been deleted, since entries are erased first; only then may its
    // count be read.
    if (it != core->detached.end() && self->m_UseCount.load() <= 0) {
      core->detached.erase(it);
      delete self;
    }
  }
  return n;
}

void FrameBuffer::Dispose(FrameBuffer* buf) {
  if (buf == nullptr) return;
  std::shared_ptr<SetCore> core = buf->m_Core;
  if (!core) {
    delete buf;
    return;
  }
  plat::CsGuard g(core->lock);
  // Uses are dropped outside this lock. If the count is still above 0 here, the last ReleaseUse
  // has yet to take the lock and will find the entry in `detached`.
  if (buf->m_UseCount.load() <= 0)
    delete buf;
  else
    core->detached.push_back(buf);
}

// FrameBufferSet -------------------------------------------------------------

FrameBufferSet::FrameBufferSet() : m_Core(std::make_shared<FrameBuffer::SetCore>()) {}

FrameBufferSet::~FrameBufferSet() {
  plat::CsGuard g(m_Core->lock);
  m_Core->map.clear();
  m_Core->freeList.clear();
  for (FrameBuffer* b : m_Core->all) {
    b->m_pOwner = nullptr;
    if (b->m_UseCount.load() <= 0)
      delete b;
    else
      m_Core->detached.push_back(b);
  }
  m_Core->all.clear();
  for (FrameBuffer* b : m_Core->detached) b->m_pOwner = nullptr;
  // Queued buffers can keep the core alive long after the set, so the codecs are freed now and not
  // with the last buffer.
  m_Core->codecs.Destroy();
  m_Core->engine.store(nullptr);
}

FrameBuffer* FrameBufferSet::GetBuffer(DWORD mask) {
  FrameBuffer::SetCore& c = *m_Core;
  plat::CsGuard g(c.lock);
  auto found = c.map.find(mask);
  if (found != c.map.end() && found->second != nullptr) return found->second;
  if (c.freeList.empty()) {
    uint32_t now = plat::GetTickCount();
    std::vector<FrameBuffer*> retired;
    for (FrameBuffer* b : c.all) {
      bool mapped = false;
      for (auto& kv : c.map)
        if (kv.second == b) mapped = true;
      if (mapped) continue;
      if (b->m_UseCount.load() <= 0)
        c.freeList.push_back(b);
      else if (plat::TickElapsed(now, b->m_QueueTick.load()) >= kQueueAgeLimit)
        retired.push_back(b);
    }
    // A buffer still queued after the age limit is not rewritten under its
    // sends: the set lets it go (freed with its last use) and makes a new one.
    for (FrameBuffer* b : retired) {
      c.all.remove(b);
      c.detached.push_back(b);
      c.MakeBufferLocked(this);
    }
  }
  if (c.freeList.empty()) return nullptr;
  FrameBuffer* b = c.freeList.front();
  c.freeList.pop_front();
  b->Prepare(mask);
  c.map[mask] = b;
  return b;
}

void FrameBufferSet::EndRound() {
  plat::CsGuard g(m_Core->lock);
  // The buffers are only unmapped. They reach the free list again when GetBuffer finds it empty
  // and their uses are back.
  m_Core->map.clear();
  ++m_Core->frameNumber;
}

void FrameBufferSet::Grow(int clients) {
  FrameBuffer::SetCore& c = *m_Core;
  plat::CsGuard g(c.lock);
  long want = 5L * clients;
  if (want > static_cast<long>(c.all.size())) {
    while (static_cast<long>(c.all.size()) < want + 10)
      if (c.MakeBufferLocked(this) == nullptr) break;
  } else if (c.freeList.empty()) {
    c.MakeBufferLocked(this);
  }
}

void FrameBufferSet::Shrink(int clients) {
  FrameBuffer::SetCore& c = *m_Core;
  plat::CsGuard g(c.lock);
  // With 4 clients nothing is freed up to 40 buffers, well above the 30 that Grow fills to, so the
  // two do not undo each other.
  if (static_cast<long>(c.all.size()) <= 5L * clients + 20) return;
  for (int i = 0; i < 10 && !c.freeList.empty(); ++i) {
    FrameBuffer* b = c.freeList.front();
    c.freeList.pop_front();
    if (b->m_UseCount.load() > 0) {
      // A buffer still in use goes to the back and costs one of the ten tries, so the loop ends
      // even if all are busy.
      c.freeList.push_back(b);
      continue;
    }
    c.all.remove(b);
    delete b;
  }
}

DWORD FrameBufferSet::FrameNumber() const {
  return m_Core->frameNumber.load();
}

int FrameBufferSet::OwnedCount() const {
  plat::CsGuard g(m_Core->lock);
  return static_cast<int>(m_Core->all.size());
}

int FrameBufferSet::FreeCount() const {
  plat::CsGuard g(m_Core->lock);
  return static_cast<int>(m_Core->freeList.size());
}

void FrameBufferSet::SetEngine(CIOCP* engine) {
  m_Core->engine.store(engine);
}

CIOCP* FrameBufferSet::GetEngine() const {
  return m_Core->engine.load();
}

CLZW* FrameBufferSet::GetLZW() { return m_Core->codecs.Lzw(); }
CFFmpeg_H264* FrameBufferSet::GetIrDecoder() { return m_Core->codecs.IrDecoder(); }
CFFmpeg_H264* FrameBufferSet::GetCcdDecoder() { return m_Core->codecs.CcdDecoder(); }
CFFmpeg_H264* FrameBufferSet::GetMultiViewDecoder() { return m_Core->codecs.MultiViewDecoder(); }
CFFmpeg_H264* FrameBufferSet::GetCcdEncoder() { return m_Core->codecs.CcdEncoder(); }
CFFmpeg_H264* FrameBufferSet::GetMultiViewEncoder() { return m_Core->codecs.MultiViewEncoder(); }
uint8_t* FrameBufferSet::GetViewBuffer() { return m_Core->codecs.ViewBuffer(); }
uint8_t* FrameBufferSet::GetMultiViewPicture() { return m_Core->codecs.MultiViewPicture(); }
uint8_t* FrameBufferSet::GetMultiViewOutput() { return m_Core->codecs.MultiViewOutput(); }
plat::CriticalSection& FrameBufferSet::ViewLock() { return m_Core->codecs.viewLock; }
plat::CriticalSection& FrameBufferSet::MultiViewPictureLock() { return m_Core->codecs.pictureLock; }
plat::CriticalSection& FrameBufferSet::MultiViewOutputLock() { return m_Core->codecs.outputLock; }

std::vector<uint8_t>* FrameBufferSet::LastDecoderInput(int type) {
  switch (type) {
    case FrameSectionIR: return &m_Core->codecs.lastDecoderInput[0];
    case FrameSectionCCD: return &m_Core->codecs.lastDecoderInput[1];
    case FrameSectionMultiView: return &m_Core->codecs.lastDecoderInput[2];
    default: return nullptr;
  }
}
