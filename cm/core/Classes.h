// The class library's stream classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "SysUtils.h"

enum class TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TCustomMemoryStream;

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to count bytes; answers how many arrived.
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  // Writes up to count bytes; answers how many were written.
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t newSize);

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  virtual int64_t GetSize();

  // Exactly count bytes or EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position; count 0 copies all of source from its start.
  int64_t CopyFrom(TStream& source, int64_t count);

  // This stream as a memory stream, or null: a virtual call where a cast would search the hierarchy.
  virtual TCustomMemoryStream* AsMemoryStream() { return nullptr; }
};

// A stream over one block of memory that it does not grow.
class TCustomMemoryStream : public TStream {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }

  void* Memory() const { return memory_; }
  void SaveToStream(TStream& stream);
  TCustomMemoryStream* AsMemoryStream() override { return this; }

 protected:
  void SetPointer(void* ptr, int64_t size) { memory_ = ptr; size_ = size; }
  int64_t position_ = 0;
  void* memory_ = nullptr;
  int64_t size_ = 0;
};

// Growable memory stream: capacity in steps of 8 KiB. Bytes that a resize or a write past the
// end brings in are zero. Allocation failure raises EOutOfMemory "Out of memory".
// A class that overrides Realloc must Clear() in its own destructor: this one frees with free().
class TMemoryStream : public TCustomMemoryStream {
 public:
  ~TMemoryStream() override;
  int32_t Write(const void* buffer, int32_t count) override;
  void SetSize(int64_t newSize) override;
  void Clear();
  void LoadFromStream(TStream& stream);
  int64_t Capacity() const { return capacity_; }
  void SetCapacity(int64_t newCapacity);

  // Writing straight into the block, for writers that fill it themselves. The position must lie
  // inside the stream. Room for count more bytes at the position, grown as Write would grow it;
  // answers the address at the position, which stays where it is.
  char* DirectWriteRoom(int64_t count);
  // The bytes up to newPosition are written: the position moves there, the size grows to it.
  void DirectWriteDone(int64_t newPosition);
  // SetSize for a caller that overwrites every byte it brings in at once: they are not zeroed first.
  void SetSizeForOverwrite(int64_t newSize);
  // The bytes to write, or a copy of them in copy when they lie in this stream's block, for a
  // write that frees the block before it copies.
  const void* OutsideBlock(const void* buffer, size_t count, std::unique_ptr<char[]>& copy) const;

 protected:
  virtual void* Realloc(int64_t& newCapacity);
  // Called before the block is written directly: a stream whose block others share takes its own.
  virtual void BeforeDirectWrite() {}
  int64_t capacity_ = 0;
};
