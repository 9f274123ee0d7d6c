/*
 * Compresses a stream's content in independent parts of at most kCompressionPartSize bytes, each
 * made a block by the library that the method byte names, and reads such containers back with
 * random access. CompressToStream writes the 12-byte header, then for each part a placeholder
 * size, the block from CompressBlock, and a seek back to patch the size. TDecompressStream checks
 * the header in Open, walks the part sizes once in BuildIndex to map each part's uncompressed
 * offset to its source position, and then Read finds parts by offset while Part decodes them
 * through DecompressBlock into a small cache. Every library call goes through the table that
 * CompressionLibraries answers, which SetCompressionLibraries may swap at start-up.
 */
#include "Compression.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "CompactInt.h"
#include "Paths.h"

namespace {

// Open accepts a header starting with either signature; CompressToStream writes only this one's
// bytes, spelled out in its header literal.
constexpr uint8_t kSignature2[4] = {'s', 'd', 'c', '2'};
constexpr uint8_t kSignature1[4] = {'s', 'd', 'c', '1'};
// Signature in bytes 0..3, method byte at 4, three zero bytes, total uncompressed size at 8.
constexpr size_t kHeaderSize = 12;
// LZO1X-1 wants 16,384 dictionary entries of a pointer's size: 64 KiB in 32-bit builds.
constexpr size_t kLzoWorkMemory = std::max<size_t>(65536, 16384 * sizeof(void*));
// The scratch buffers handed to QuickLZ 1.31, and what its settings must fit.
constexpr size_t kQlz131CompressBuffer = 65536;
// DecompressBlock keeps this scratch on its stack, so QuickLz131 refuses a library whose setting 2
// asks for more.
constexpr size_t kQlz131DecompressBuffer = 16;
// QuickLz131 raises when the library's setting 1 exceeds this.
constexpr int kQlz131MaxCompressSetting = 32784;
constexpr int kQlz131MaxDecompressSetting = 16;
// Shared by both DecompressBlock overloads and Part.
constexpr const char* kInputShort = "Decompression error: Input buffer is smaller than expected.";

// Little-endian whatever the host's order: bytes 01 00 00 80 give 0x80000001, a negative int32_t.
int32_t Get32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
}

// The inverse of Get32: the low byte goes first.
void Put32(void* p, int32_t value) {
  auto* b = static_cast<uint8_t*>(p);
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The container's size fields, as little-endian 32-bit values.
void WriteInt32(TStream& stream, int32_t value) {
  uint8_t b[4];
  Put32(b, value);
  stream.WriteBuffer(b, 4);
}

int32_t ReadInt32(TStream& stream) {
  uint8_t b[4];
  stream.ReadBuffer(b, 4);
  return Get32(b);
}

// [[noreturn]] lets a switch's default or an if end in it without a return value.
[[noreturn]] void Raise(const char* text) { throw Exception(text); }

[[noreturn]] void RaiseUnknownMethod(int method) { throw Exception(Format("Unknown compression format (%d)", {method})); }

// Any nonzero result raises: -4 with "Decompression" gives "Decompression error: Input overrun.
// Data is corrupted.".
void CheckLzo(int code, std::string_view prefix) {
  if (code != 0) throw Exception(LzoErrorText(code, prefix));
}

// QuickLZ 1.31 is called only while its scratch sizes fit our buffers.
const TQuickLz131Set& QuickLz131() {
  // Looked up through the loader on every call, so loading failures surface here; only the Plain
  // set is used.
  const TQuickLz131Set& set = CompressionLibraries().QuickLz131().Plain;
  if (set.GetSetting(1) > kQlz131MaxCompressSetting) Raise("QuickLZ compression buffer size mismatch");
  if (set.GetSetting(2) > kQlz131MaxDecompressSetting) Raise("QuickLZ decompression buffer size mismatch");
  return set;
}

// The QuickLZ block's header must keep its decoder inside the data and make exactly length bytes.
bool QuickLzBlockFits(const uint8_t* data, size_t dataLength, int32_t length) {
  // When any check fails, the caller leaves length at 0 and DecompressBlock raises its size
  // mismatch.
  TQlzHeader header;
  return QlzReadHeader(data, dataLength, header) && header.CompressedSize <= dataLength &&
         header.DecompressedSize == static_cast<size_t>(length);
}

// Built once, on the first call.
const TQuickLz120Functions& LinkedQuickLz120() {
  static const TQuickLz120Functions functions{QlzLib120SizeDecompressed, QlzLib120SizeSource, QlzLib120Compress,
                                              QlzLib120Decompress};
  return functions;
}

// The Streaming set stays empty: nothing here calls it.
const TQuickLz131Functions& LinkedQuickLz131() {
  static const TQuickLz131Functions functions{
      {QlzLib131SizeDecompressed, QlzLib131SizeCompressed, QlzLib131Compress, QlzLib131Decompress, QlzLib131GetSetting},
      {}};
  return functions;
}

// Null means the linked table; the release store in SetCompressionLibraries pairs with the acquire
// load in CompressionLibraries.
std::atomic<const TCompressionLibraries*> gInstalled{nullptr};

// Heap memory that the callee writes before anyone reads it.
std::unique_ptr<uint8_t[]> Buffer(size_t size) { return std::make_unique_for_overwrite<uint8_t[]>(std::max<size_t>(size, 1)); }

// The stream's next count bytes: in place for a memory stream, else read into buffer. shortText
// is raised when the stream holds fewer.
const uint8_t* SourceBytes(TStream& source, int32_t count, std::unique_ptr<uint8_t[]>& buffer, const char* shortText) {
  // Checked before any read or allocation, so a length from outside never sizes a buffer larger
  // than the stream holds.
  if (count < 0 || StreamBytesLeft(source) < count) Raise(shortText);
  // The answer points into the stream's own memory, which must not be resized while the pointer is
  // used.
  if (IsMemoryStream(source)) {
    const auto* p = static_cast<const uint8_t*>(MemoryAt(source, true));
    source.Seek(count, TSeekOrigin::soCurrent);
    return p;
  }
  // The caller keeps buffer alive for as long as it uses the answer.
  buffer = Buffer(static_cast<size_t>(count));
  source.ReadBuffer(buffer.get(), count);
  return buffer.get();
}

// A memory stream that a block can be written into in place: one that grows, positioned at its
// end (bytes behind the position would be lost to the cut back to the block's end).
TMemoryStream* InPlaceDest(TStream& dest) {
  // Only a TMemoryStream qualifies, and only at its end, because the block's final SetSize cuts
  // everything after the block.
  auto* memory = dynamic_cast<TMemoryStream*>(&dest);
  if (!memory || memory->GetPosition() < memory->GetSize()) return nullptr;
  // A shared block is read-only: this stream takes a copy of its own first.
  if (auto* shared = dynamic_cast<TVirtualStream*>(memory)) shared->Unshare();
  return memory;
}

// Writes a block of at most room bytes at dest's position: into a memory stream in place, into
// any other through a heap buffer. fill(out, size) writes it and sets size to its length; a
// failure leaves a memory stream as it was.
template <class Fill>
int32_t WriteBlock(TStream& dest, int32_t room, Fill fill) {
  // size starts as the room so that fill sees its capacity; CompressBlock reads destSize as that
  // capacity.
  int32_t size = room;
  if (TMemoryStream* memory = InPlaceDest(dest)) {
    const int64_t pos = memory->GetPosition();
    // Grown to the full room first so that fill writes straight into the stream's memory.
    memory->SetSize(pos + room);
    try {
      fill(static_cast<uint8_t*>(memory->Memory()) + pos, size);
    } catch (...) {
      // A failed fill cuts the stream back to where it was, discarding partly written bytes.
      memory->SetSize(pos);
      throw;
    }
    // Trimmed to the length fill reported, with the position left at the block's end.
    memory->SetSize(pos + size);
    memory->SetPosition(pos + size);
  } else {
    // Other streams receive only the size bytes that fill reported.
    auto out = Buffer(static_cast<size_t>(room));
    fill(out.get(), size);
    dest.WriteBuffer(out.get(), size);
  }
  return size;
}

}  // namespace

// ---------------------------------------------------------------------------
// Libraries

const TCompressionLibraries& LinkedCompressionLibraries() {
  // The table used whenever none is installed.
  static const TCompressionLibraries libraries{LinkedLzoFunctions, LinkedQuickLz120, LinkedQuickLz131};
  return libraries;
}

const TCompressionLibraries& CompressionLibraries() {
  // Read on every library use, so an installed table takes effect on the next call.
  const TCompressionLibraries* installed = gInstalled.load(std::memory_order_acquire);
  return installed ? *installed : LinkedCompressionLibraries();
}

void SetCompressionLibraries(const TCompressionLibraries* libraries) {
  gInstalled.store(libraries, std::memory_order_release);
}

// Codes without a case, -3 among them, keep their number: -3 gives "<prefix> error: An unknown
// error has occurred (-3).".
std::string LzoErrorText(int code, std::string_view prefix) {
  const char* text;
  switch (code) {
    case -1: text = "Unspecified error."; break;
    case -2: text = "Out of memory."; break;
    case -4: text = "Input overrun. Data is corrupted."; break;
    case -5: text = "Output overrun. Data is corrupted."; break;
    case -6: text = "Buffer overrun. Data is corrupted."; break;
    case -7: text = "EOF not found. Data is corrupted."; break;
    case -8: text = "Input underrun. Data is corrupted."; break;
    default: return std::string(prefix) + " error: An unknown error has occurred (" + IntToStr(code) + ").";
  }
  return std::string(prefix) + " error: " + text;
}

// ---------------------------------------------------------------------------
// Blocks

int64_t CompressedBlockBound(int64_t n, int method) {
  // Method 2 passes this assertion and has a bound, but CompressBlock's switch has no case for it
  // and raises the unknown method.
  CM_ASSERT(method >= 0 && method <= 3);
  switch (method) {
    // For n = 2,048: 2,048 + 4 + 16 * 2 = 2,084 bytes.
    case 0: return n + 4 + 16 * ((n + 1023) / 1024);
    case 1: return n + 36004;
    case 2: return n + 4;
    default: return n + 404;
  }
}

int64_t CompressedContainerBound(int64_t count, int method) {
  // Full parts at the part size's bound, the rest at its own, and 4 bytes of size field per part;
  // content of exactly one part size still counts a zero remainder block and a second size field.
  const int64_t full = count / kCompressionPartSize;
  return full * CompressedBlockBound(kCompressionPartSize, method) +
         CompressedBlockBound(count - full * kCompressionPartSize, method) + 4 * (full + 1);
}

void CompressBlock(const void* source, int32_t n, void* dest, int method, int32_t& destSize) {
  CM_ASSERT(n >= 0);
  // Checked before anything is written, so a too small destination stays untouched.
  const int64_t bound = CompressedBlockBound(n, method);
  if (bound > destSize)
    throw Exception(Format("Compression error: Output buffer is too small. %d provided, %d required.", {destSize, bound}));
  // The size prefix comes first; an empty block is just these 4 bytes and reaches no library.
  Put32(dest, n);
  if (n == 0) {
    destSize = 4;
    return;
  }
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(dest) + 4;
  size_t length = 0;
  switch (method) {
    case kCompressionLzo: {
      const TLzoFunctions& lzo = CompressionLibraries().Lzo();
      auto work = Buffer(kLzoWorkMemory);
      // In: the room after the prefix; out: the bytes LZO wrote.
      length = static_cast<size_t>(destSize) - 4;
      CheckLzo(lzo.Lzo1x1Compress(in, static_cast<size_t>(n), out, &length, work.get()), "Compression");
      break;
    }
    case kCompressionQuickLz120:
      try {
        length = CompressionLibraries().QuickLz120().Compress(in, reinterpret_cast<char*>(out), static_cast<size_t>(n));
        // A zero length is taken as failure, and ReraiseWithContext adds the context to this and
        // any other failure.
        if (length == 0) Raise("QuickLZ 1.20 compression has returned an unspecified error");
      } catch (...) {
        ReraiseWithContext("QuickLZ 1.20 compression has failed");
      }
      break;
    case kCompressionQuickLz131:
      try {
        // The setting check runs before the library is called with the 64 KiB scratch.
        const TQuickLz131Set& qlz = QuickLz131();
        auto scratch = Buffer(kQlz131CompressBuffer);
        length = qlz.Compress(in, reinterpret_cast<char*>(out), static_cast<size_t>(n), reinterpret_cast<char*>(scratch.get()));
        if (length == 0) Raise("QuickLZ 1.31 compression has returned an unspecified error");
      } catch (...) {
        ReraiseWithContext("QuickLZ 1.31 compression has failed");
      }
      break;
    default:
      RaiseUnknownMethod(method);
  }
  // Checked against the room before destSize is set.
  if (length > static_cast<size_t>(destSize) - 4) Raise("Compression error: Output buffer overrun.");
  destSize = static_cast<int32_t>(4 + length);
}

int32_t CompressBlock(TStream& source, int32_t n, TStream& dest, int method) {
  // Source and dest must differ: the input may point into source's memory while dest grows.
  CM_ASSERT(n >= 0 && &source != &dest);
  const int64_t bound = CompressedBlockBound(n, method);
  std::unique_ptr<uint8_t[]> inBuffer;
  const uint8_t* in = SourceBytes(source, n, inBuffer, "Compression error: Input buffer is smaller than expected.");
  // The room is capped because WriteBlock works in int32_t sizes.
  return WriteBlock(dest, static_cast<int32_t>(std::min<int64_t>(bound, std::numeric_limits<int32_t>::max())),
                    [&](uint8_t* out, int32_t& size) { CompressBlock(in, n, out, method, size); });
}

void DecompressBlock(const void* source, int32_t sourceLength, void* dest, int method, int32_t destLength) {
  CM_ASSERT(destLength >= 0);
  // Fewer than 4 bytes cannot hold the block's size prefix.
  if (sourceLength < 4) Raise(kInputShort);
  const int32_t blockSize = Get32(source);
  // First the too-small case with both numbers, then the exact match that every method needs.
  if (blockSize > destLength)
    throw Exception(Format("Decompression error: Output buffer is too small. %d provided, %d required.",
                           {destLength, blockSize}));
  // A block of another size cannot fill the buffer exactly.
  if (blockSize != destLength) Raise("Decompression error: Output buffer size mismatch.");
  // An empty block: nothing to decode.
  if (blockSize == 0) return;
  const auto* data = static_cast<const uint8_t*>(source) + 4;
  const auto dataLength = static_cast<size_t>(sourceLength) - 4;
  auto* out = static_cast<uint8_t*>(dest);
  size_t length = 0;
  switch (method) {
    case kCompressionLzo: {
      const TLzoFunctions& lzo = CompressionLibraries().Lzo();
      // The safe decoder gets destLength as capacity and answers the bytes it made in length.
      length = static_cast<size_t>(destLength);
      CheckLzo(lzo.Lzo1xDecompressSafe(data, dataLength, out, &length, nullptr), "Decompression");
      break;
    }
    case kCompressionQuickLz120:
      try {
        const TQuickLz120Functions& qlz = CompressionLibraries().QuickLz120();
        // Called only when the header keeps the decoder inside data and promises exactly
        // destLength bytes.
        if (QuickLzBlockFits(data, dataLength, destLength))
          length = qlz.Decompress(reinterpret_cast<const char*>(data), out);
      } catch (...) {
        ReraiseWithContext("QuickLZ 1.20 decompression has failed");
      }
      break;
    case kCompressionQuickLz131:
      try {
        const TQuickLz131Set& qlz = QuickLz131();
        // Zeroed stack scratch, whose size QuickLz131 already checked against setting 2.
        char scratch[kQlz131DecompressBuffer] = {};
        if (QuickLzBlockFits(data, dataLength, destLength))
          length = qlz.Decompress(reinterpret_cast<const char*>(data), out, scratch);
      } catch (...) {
        ReraiseWithContext("QuickLZ 1.31 decompression has failed");
      }
      break;
    default:
      RaiseUnknownMethod(method);
  }
  // Each method ends here: anything other than exactly destLength bytes raises.
  if (length != static_cast<size_t>(destLength)) Raise("Decompression error: Output buffer size mismatch.");
}

// Unlike the compressing overload, this one leaves fill's size at the room, so exactly destLength
// bytes are written.
void DecompressBlock(TStream& source, int32_t sourceLength, TStream& dest, int method, int32_t destLength) {
  CM_ASSERT(&source != &dest && destLength >= 0);
  std::unique_ptr<uint8_t[]> inBuffer;
  const uint8_t* in = SourceBytes(source, sourceLength, inBuffer, kInputShort);
  WriteBlock(dest, destLength, [&](uint8_t* out, int32_t&) { DecompressBlock(in, sourceLength, out, method, destLength); });
}

// ---------------------------------------------------------------------------
// The container

int32_t CompressToStream(TStream& source, int32_t count, TStream& dest, int method) {
  CM_ASSERT(count >= 0);
  const int64_t bound = CompressedContainerBound(count, method);
  // The method byte at 4; the rest of the array is zero-initialised until Put32 fills the total.
  uint8_t header[kHeaderSize] = {'s', 'd', 'c', '2', static_cast<uint8_t>(method), 0, 0, 0};
  Put32(header + 8, count);
  dest.WriteBuffer(header, kHeaderSize);
  // Empty content is the header alone; BuildIndex then finds no parts and a total of 0, which
  // matches.
  if (count == 0) return kHeaderSize;

  // The furthest that the parts may reach, from the position after the header.
  const int64_t furthestEnd = dest.GetPosition() + bound;
  int64_t written = kHeaderSize;
  for (int32_t remaining = count; remaining > 0;) {
    const int32_t n = std::min(remaining, kCompressionPartSize);
    const int64_t partPos = dest.GetPosition();
    // The placeholder -1 stays when compression fails; BuildIndex rejects it, since a part size
    // below 4 is invalid.
    WriteInt32(dest, -1);
    const int32_t blockSize = CompressBlock(source, n, dest, method);
    const int64_t end = dest.GetPosition();
    dest.SetPosition(partPos);
    WriteInt32(dest, blockSize);
    dest.SetPosition(end);
    remaining -= n;
    // Each part adds its 4-byte size field and its block.
    written += int64_t{blockSize} + 4;
  }
  // Checked once, after all parts: dest may already have grown past the bound.
  if (dest.GetPosition() > furthestEnd) Raise("Compression error: Output stream has grown larger than expected.");
  CM_ASSERT(written <= std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(written);
}

TDecompressStream::TDecompressStream(TStream& source, int64_t size, int cacheBlocks)
    : source_(&source), cacheSize_(std::max(cacheBlocks, 1)) {
  Open(size);
}

TDecompressStream::TDecompressStream(std::unique_ptr<TStream> source, int64_t size, int cacheBlocks)
    : ownedSource_(std::move(source)), source_(ownedSource_.get()), cacheSize_(std::max(cacheBlocks, 1)) {
  CM_ASSERT(source_);
  Open(size);
}

TDecompressStream::~TDecompressStream() = default;

void TDecompressStream::Open(int64_t size) {
  // Any negative size takes the whole source.
  sourceSize_ = size < 0 ? source_->GetSize() : size;
  // Always from position 0, wherever the source stood.
  source_->SetPosition(0);
  // Too short for the header is raised as a short read.
  if (sourceSize_ < static_cast<int64_t>(kHeaderSize)) throw EReadError("Stream read error");
  source_->ReadBuffer(header_, kHeaderSize);
  // The signature first: a stream that is no container is not walked as one.
  if (std::memcmp(header_, kSignature2, 4) != 0 && std::memcmp(header_, kSignature1, 4) != 0)
    Raise("Decompression error: Header contains an invalid signature.");
  // A negative total never passes BuildIndex: the first block overshoots it, or without parts the
  // final sum 0 differs.
  size_ = Get32(header_ + 8);
  BuildIndex();
}

void TDecompressStream::BuildIndex() {
  static constexpr const char* kInvalidPart = "Decompression error: Invalid source block size.";
  static constexpr const char* kBadTotal = "Decompression error: Output buffer size does not match total size of source blocks.";
  int64_t pos = kHeaderSize;
  int64_t offset = 0;
  while (pos < sourceSize_) {
    // Positions are kept as 32-bit values.
    if (sourceSize_ - pos < 8 || pos > std::numeric_limits<int32_t>::max()) Raise(kInvalidPart);
    const int32_t partSize = ReadInt32(*source_);
    // For sourceSize_ 100 and pos 12, partSize may be 4 up to 84.
    if (partSize < 4 || partSize > sourceSize_ - pos - 4) Raise(kInvalidPart);
    // The block's own size prefix: its uncompressed length.
    const int32_t blockSize = ReadInt32(*source_);
    // No part holds more than the part size.
    if (blockSize < 0 || blockSize > kCompressionPartSize) Raise(kInvalidPart);
    // Past the total the sum can never come back to it.
    if (offset + blockSize > size_) Raise(kBadTotal);
    // The position of the part's size field, where Part starts reading.
    index_.Add(static_cast<int32_t>(offset), static_cast<int32_t>(pos));
    offset += blockSize;
    pos += int64_t{4} + partSize;
    // Four of the part's bytes were just read as the block's prefix.
    source_->Seek(partSize - 4, TSeekOrigin::soCurrent);
  }
  // The blocks must add up exactly to the header's total.
  if (offset != size_) Raise(kBadTotal);
}

TVirtualStream& TDecompressStream::Part(int i) {
  // Hits return the cached stream without moving it to the front, so order is by decode time.
  const int cached = cache_.IndexOf(i);
  if (cached >= 0) return *cache_.Objects(cached);
  // The oldest part makes room; its stream is reused (it keeps its block for a shorter part).
  std::unique_ptr<TVirtualStream> part;
  // Extract takes the oldest stream out of the cache's ownership; inserts go to index 0.
  if (cache_.Count() >= cacheSize_) part.reset(cache_.Extract(cache_.Count() - 1).Object);
  else part = std::make_unique<TVirtualStream>(vsNeverShrink);

  // The last part runs to the source's end and the header's total; the others to the next index
  // entry.
  const bool last = i + 1 == index_.Count();
  const int64_t pos = index_.Values(i);
  const int64_t length = (last ? sourceSize_ : index_.Values(i + 1)) - pos;
  const int32_t blockSize = static_cast<int32_t>((last ? size_ : index_.Keys(i + 1)) - index_.Keys(i));
  source_->SetPosition(pos);
  const int32_t partSize = ReadInt32(*source_);
  // Read again at decode time and checked against the span that the index gave this part.
  if (partSize < 0 || partSize > length - 4) Raise("Decompression error: Part has an invalid source block size.");
  std::unique_ptr<uint8_t[]> inBuffer;
  const uint8_t* in = SourceBytes(*source_, partSize, inBuffer, kInputShort);
  // Sized to the offsets' difference; DecompressBlock raises unless the block's prefix equals it,
  // and a failure frees this stream, already out of the cache.
  part->SetSize(blockSize);
  DecompressBlock(in, partSize, part->Memory(), Method(), blockSize);
  ++partsDecoded_;
  // The cache owns the stream from here.
  cache_.Insert(0, i, part.get());
  return *part.release();
}

int32_t TDecompressStream::Read(void* buffer, int32_t count) {
  // A non-positive count and a position before 0 or at or past the end read nothing.
  if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
  // The fast path: with the current part at [0, 2,064,384), position 100 and count 8, it copies 8
  // bytes and moves to 108.
  if (current_ && position_ >= currentStart_ && count <= currentEnd_ - position_) {
    std::memcpy(buffer, current_ + (position_ - currentStart_), static_cast<size_t>(count));
    position_ += count;
    return count;
  }
  // A read is cut at the end: 10 wanted with 4 left copies 4.
  int64_t wanted = std::min<int64_t>(count, size_ - position_);
  int i;
  // When position_ is no part's start, the part that holds it is the one before i.
  if (!index_.Find(static_cast<int32_t>(position_), i)) --i;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (wanted > 0) {
    CM_ASSERT(i >= 0 && i < index_.Count());
    // Part may reuse or free the stream of the part read last.
    current_ = nullptr;
    TVirtualStream& part = Part(i);
    // The position's offset inside the part, and at most the rest of that part per pass; the loop
    // goes on into the next part.
    const int64_t within = position_ - index_.Keys(i);
    const int64_t n = std::min(wanted, part.GetSize() - within);
    CM_ASSERT(n > 0);
    std::memcpy(out + done, static_cast<const uint8_t*>(part.Memory()) + within, static_cast<size_t>(n));
    // Recorded after the copy for the next read's fast path.
    current_ = static_cast<const uint8_t*>(part.Memory());
    currentStart_ = index_.Keys(i);
    currentEnd_ = currentStart_ + part.GetSize();
    position_ += n;
    done += n;
    wanted -= n;
    ++i;
  }
  return static_cast<int32_t>(done);
}

// Every write raises, whatever it is given.
int32_t TDecompressStream::Write(const void*, int32_t) { throw EStreamError("Cannot write to decompressed stream."); }

// The position is not clamped; one before 0 or past the end makes Read answer 0.
int64_t TDecompressStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  return position_;
}
