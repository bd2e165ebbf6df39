// Frame packets (message 0x8106) and the buffers they are sent from.
//
// Packet layout, little-endian: PacketHeader (24 bytes); u32 frame number;
// u8 section count n; n entries {u8 FrameSectionType, u32 offset from byte
// 24}; the sections back to back in the order 2, 7, 4, 8, 9. Each section
// starts with its type byte and three zero bytes.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "platform/Sync.h"
#include "platform/ThreadAnnotations.h"
#include "platform/WinTypes.h"

class CLZW;
class CFFmpeg_H264;
class CIOCP;
class FrameBufferSet;

enum FrameSectionType : uint8_t {
  FrameSectionRawIR = 2,     // raw IR frame, CLZW code stream
  FrameSectionIR = 7,        // IR picture, H.264 384 x 288
  FrameSectionReserved = 4,  // never filled
  FrameSectionCCD = 8,       // CCD view window, H.264 384 x 288
  FrameSectionMultiView = 9, // up to five views, H.264 384 x 576
};

// Sections in table order; index i is ConnParam bit i.
constexpr int kFrameSectionCount = 5;
constexpr uint8_t kFrameSectionTypes[kFrameSectionCount] = {2, 7, 4, 8, 9};
// Section buffer sizes by index (including the 4 leading bytes).
constexpr int kFrameSectionSizes[kFrameSectionCount] = {221312, 102400, 442496, 102400, 153600};
constexpr int kFrameHeaderSize = 54;  // header, frame number, count, 5 entries
constexpr int kPacketHeaderSize = 24;

// Index (ConnParam bit) of a section type, -1 for an unknown type.
int FrameSectionIndex(int type);

// One gather entry of a frame packet.
struct FrameGather {
  uint32_t len;
  uint8_t* buf;
};

// Producer flags of a buffer.
constexpr DWORD kProducerRawIR = 1;
constexpr DWORD kProducerCCD = 8;

// One outgoing frame packet. Shared, never copied, by every connection it
// is queued on: the sender calls AddUse() before each CIOCP::ASendFrame and
// every completed, dropped or failed send calls ReleaseUse() once.
class FrameBuffer {
 public:
  explicit FrameBuffer(FrameBufferSet* owner = nullptr);
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Gives the buffer to a set (the dispatcher's ring sets it after making).
  void SetOwner(FrameBufferSet* owner);
  FrameBufferSet* Owner() const { return m_pOwner; }

  // Ready for a new packet with the sections of `mask` (ConnParam bits);
  // makes the missing section buffers. Counts, masks, lengths back to 0.
  void Prepare(DWORD mask);
  // As Prepare with the same mask, without making buffers.
  void Reset();

  // Section 2: 02 00 00 00, the 4 bytes of `value`, then the code stream of
  // `raw` (absent when it does not fit). Done mask after the call, or 0 when
  // section 2 was done already or has no buffer.
  DWORD SetIrSection(const uint8_t* raw, int rawLen, CLZW* codec, uint32_t value);
  // Sections 8 and 9: leading bytes, then `data`. Done mask after the call,
  // or 0 when done already, without buffer, or too long.
  DWORD SetSection8(const uint8_t* data, int len);
  DWORD SetSection9(const uint8_t* data, int len);
  // Empties one section (by index); its done bit stays.
  void ClearSection(int index);
  // Counts a section (by index) as done without data: the packet goes
  // without it. Done mask after the call.
  DWORD MarkSectionDone(int index);

  // Writes frame number, section table, total size and tick; builds the
  // gather list. Runs on the sender's thread once the producers are done.
  void Finish();

  // Interlocked use count. ReleaseUse frees a buffer its set has let go of
  // (set destroyed or buffer retired) once the last use is back; the caller
  // must not touch the buffer after its own ReleaseUse.
  LONG AddUse() { return ++m_UseCount; }
  LONG ReleaseUse();
  LONG UseCount() const { return m_UseCount.load(); }
  // Frees a buffer made outside a set's lists (a dispatcher slot) now, or
  // with its last ReleaseUse when it is still queued.
  static void Dispose(FrameBuffer* buf);

  DWORD TotalSize() const;  // header byte 8
  const uint8_t* Header() const { return m_pHeader; }
  int HeaderLength() const { return m_HeaderLen; }
  int SectionLength(int index) const;
  const uint8_t* Section(int index) const { return m_pSection[index]; }
  DWORD DoneMask();
  const FrameGather* Gather() const { return m_Gather; }
  int GatherCount() const { return m_GatherCount; }

  // Fields, in the documented order; the done mask and the section lengths,
  // under m_Lock, are private below.
  FrameBufferSet* m_pOwner = nullptr;
  std::atomic<DWORD> m_WantedMask{0};
  std::atomic<uint32_t> m_QueueTick{0};  // set by the sender when queued
  std::atomic<DWORD> m_ProducerFlags{0};
  FrameGather m_Gather[1 + kFrameSectionCount] = {};
  int m_GatherCount = 0;
  std::atomic<LONG> m_UseCount{0};
  std::atomic<LONG> m_ProducerCount{0};
  uint8_t* m_pHeader = nullptr;  // kFrameHeaderSize bytes
  uint8_t* m_pSection[kFrameSectionCount] = {};
  int m_HeaderLen = kPacketHeaderSize;

 private:
  friend class FrameBufferSet;
  struct SetCore;
  void ResetHeader();
  DWORD SetPlainSection(int index, const uint8_t* data, int len);

  mutable plat::CriticalSection m_Lock;
  DWORD m_DoneMask KV_GUARDED_BY(m_Lock) = 0;
  int m_SectionLen[kFrameSectionCount] KV_GUARDED_BY(m_Lock) = {};

  std::shared_ptr<SetCore> m_Core;  // the owner's storage, kept alive
};

// The frame buffers and codecs of one sender or receiver.
// Lock order: a hub lock (FrameHub) before the set lock; the set lock
// before no other lock.
class FrameBufferSet {
 public:
  FrameBufferSet();
  // Frees every buffer without uses; a buffer still queued somewhere lives
  // on until its last ReleaseUse.
  ~FrameBufferSet();
  FrameBufferSet(const FrameBufferSet&) = delete;
  FrameBufferSet& operator=(const FrameBufferSet&) = delete;

  // The buffer for `mask` in the current batch, prepared afresh when first
  // handed out; null when none is free.
  FrameBuffer* GetBuffer(DWORD mask);
  // Ends the batch and advances the frame number.
  void EndRound();
  // Follow the number of clients: about 5 buffers per client.
  void Grow(int clients);
  void Shrink(int clients);

  DWORD FrameNumber() const;
  int OwnedCount() const;
  int FreeCount() const;

  // Codecs and picture buffers, each made on first use (null when it
  // cannot be made).
  CLZW* GetLZW();
  CFFmpeg_H264* GetIrDecoder();
  CFFmpeg_H264* GetCcdDecoder();
  CFFmpeg_H264* GetMultiViewDecoder();
  CFFmpeg_H264* GetCcdEncoder();
  CFFmpeg_H264* GetMultiViewEncoder();
  static constexpr int kViewBufferSize = 442496;
  static constexpr int kMultiViewPictureSize = 884864;
  // A built section 9: the view count, up to five 10-byte view records, then
  // an encoded frame of up to 102400 bytes.
  static constexpr int kMultiViewRecordRoom = 1 + 5 * 10;
  static constexpr int kMultiViewOutputSize = kMultiViewRecordRoom + 102400;
  uint8_t* GetViewBuffer();           // use under ViewLock()
  uint8_t* GetMultiViewPicture();     // use under MultiViewPictureLock()
  uint8_t* GetMultiViewOutput();      // use under MultiViewOutputLock()
  plat::CriticalSection& ViewLock();
  plat::CriticalSection& MultiViewPictureLock();
  plat::CriticalSection& MultiViewOutputLock();
  // The input last given to the decoder of section `type` (7, 8 or 9), null
  // for another type. Used by the receiving connection's thread only.
  std::vector<uint8_t>* LastDecoderInput(int type);

  // The engine that sends this set's buffers.
  void SetEngine(CIOCP* engine);
  CIOCP* GetEngine() const;

 private:
  friend class FrameBuffer;

  std::shared_ptr<FrameBuffer::SetCore> m_Core;
};
