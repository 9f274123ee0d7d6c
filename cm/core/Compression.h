// The block compression container "sdc2": content stored in independent parts of at most
// 2,064,384 bytes, each compressed by one of the external libraries (LZO1X-1, QuickLZ 1.20,
// QuickLZ 1.31), and the random-access reader TDecompressStream.
//
// Container (little-endian): "sdc2", the method byte, three 0 bytes, the total uncompressed size
// (signed 32-bit), then per part: its size (signed 32-bit, the block that follows), the block.
// Block: its uncompressed size (32-bit), then the library's compressed bytes (none for 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Classes.h"
#include "CommonLists.h"
#include "QuickLz.h"
#include "VirtualStream.h"

// ---------------------------------------------------------------------------
// The libraries behind the methods

// LZO's lengths are size_t wide in every build (lzo_uint).
using TLzoFunction = int(CM_CODEC_CALL*)(const uint8_t* source, size_t sourceLength, uint8_t* dest, size_t* destLength,
                                          void* workMemory);

struct TLzoFunctions {
  TLzoFunction Lzo1x1Compress = nullptr;
  TLzoFunction Lzo1xDecompress = nullptr;  // bound, never called
  TLzoFunction Lzo1xDecompressSafe = nullptr;
};

struct TQuickLz120Functions {
  size_t(CM_CODEC_CALL* SizeDecompressed)(const char* source) = nullptr;
  size_t(CM_CODEC_CALL* SizeSource)(const char* source) = nullptr;
  size_t(CM_CODEC_CALL* Compress)(const void* source, char* dest, size_t size) = nullptr;
  size_t(CM_CODEC_CALL* Decompress)(const char* source, void* dest) = nullptr;
};

struct TQuickLz131Set {
  size_t(CM_CODEC_CALL* SizeDecompressed)(const char* source) = nullptr;
  size_t(CM_CODEC_CALL* SizeCompressed)(const char* source) = nullptr;
  size_t(CM_CODEC_CALL* Compress)(const void* source, char* dest, size_t size, char* scratch) = nullptr;
  size_t(CM_CODEC_CALL* Decompress)(const char* source, void* dest, char* scratch) = nullptr;
  int(CM_CODEC_CALL* GetSetting)(int setting) = nullptr;
};

struct TQuickLz131Functions {
  TQuickLz131Set Plain;      // "qlz_...": the container's
  TQuickLz131Set Streaming;  // "qlz_streaming_...", where the library has them
};

// One loader per library: answers its entry points, loading it on first use (once per process;
// a failed load is tried again on the next use), or raises the failure. Every entry point that
// the container calls is bound.
struct TCompressionLibraries {
  const TLzoFunctions& (*Lzo)() = nullptr;
  const TQuickLz120Functions& (*QuickLz120)() = nullptr;
  const TQuickLz131Functions& (*QuickLz131)() = nullptr;
};

// The libraries linked into this build: our QuickLZ codecs and LinkedLzoFunctions.
const TCompressionLibraries& LinkedCompressionLibraries();
// LZO as this system links it, one implementation per system: natively Debian's liblzo2. The
// Windows builds link none (LZO comes only from "MiniLZO.dll", through the loaders that
// UseLoadedCompressionLibraries installs): there it raises "MiniLZO library not found: %s" in the
// context "Failed to initialize MiniLZO.dll library.".
const TLzoFunctions& LinkedLzoFunctions();
// The table the container calls: the one installed, else the linked one.
const TCompressionLibraries& CompressionLibraries();
// Installs a table (it must outlive its use); null goes back to the linked one. Part of
// start-up: not to be called while the container is in use.
void SetCompressionLibraries(const TCompressionLibraries* libraries);

// The texts of LZO's result codes: prefix + " error: " + text. 0 is success.
std::string LzoErrorText(int code, std::string_view prefix);

// ---------------------------------------------------------------------------
// Blocks

constexpr int kCompressionLzo = 0;
constexpr int kCompressionQuickLz120 = 1;
constexpr int kCompressionQuickLz131 = 3;
// Uncompressed bytes of one part.
constexpr int32_t kCompressionPartSize = 2064384;

// Room for the block of n uncompressed bytes, its size field included: method 0
// n + 4 + 16 * ceil(n / 1024), 1 n + 36,004, 2 n + 4, 3 n + 404; a method above 3 is an
// assertion failure.
int64_t CompressedBlockBound(int64_t n, int method);
// Room for the parts of a container of count bytes (the 12 header bytes not included).
int64_t CompressedContainerBound(int64_t count, int method);

// Compresses n bytes into the destSize bytes at dest; destSize becomes the block's size.
// Exception "Compression error: Output buffer is too small. %d provided, %d required." when
// destSize is below the bound, "Unknown compression format (%d)", the libraries' failures.
void CompressBlock(const void* source, int32_t n, void* dest, int method, int32_t& destSize);
// Compresses the next n bytes of source into dest at its position; answers the block's size.
// A memory stream is read and written in place; any other goes through a heap buffer.
// Exception "Compression error: Input buffer is smaller than expected." when source holds fewer.
int32_t CompressBlock(TStream& source, int32_t n, TStream& dest, int method);

// Decodes the block in sourceLength bytes at source into exactly destLength bytes at dest.
// Exception "Decompression error: Output buffer is too small. %d provided, %d required.",
// "Decompression error: Output buffer size mismatch.", "Unknown compression format (%d)",
// the libraries' failures. Nothing is written outside dest's destLength bytes.
void DecompressBlock(const void* source, int32_t sourceLength, void* dest, int method, int32_t destLength);
// Decodes the next sourceLength bytes of source into destLength bytes of dest at its position
// (a memory stream in place, any other through a heap buffer). Exception "Decompression error:
// Input buffer is smaller than expected." when source holds fewer.
void DecompressBlock(TStream& source, int32_t sourceLength, TStream& dest, int method, int32_t destLength);

// ---------------------------------------------------------------------------
// The container

// Compresses count bytes from source's position into a container written at dest's position;
// answers the bytes written. Exception "Compression error: Output stream has grown larger than
// expected." when dest passed the container's bound.
int32_t CompressToStream(TStream& source, int32_t count, TStream& dest, int method);

// A read-only stream over a container: the index of its parts is read at creation, parts are
// decoded as reads reach them and kept in a cache of the newest ones.
class TDecompressStream : public TStream {
 public:
  // Over source from its position 0; size -1 takes the source's whole size. cacheBlocks: decoded
  // parts kept (at least 1). Exception "Decompression error: Header contains an invalid
  // signature.", "Decompression error: Invalid source block size.", "Decompression error: Output
  // buffer size does not match total size of source blocks."; stream errors pass through.
  explicit TDecompressStream(TStream& source, int64_t size = -1, int cacheBlocks = 1);
  // The same over a source that it owns.
  explicit TDecompressStream(std::unique_ptr<TStream> source, int64_t size = -1, int cacheBlocks = 1);
  ~TDecompressStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  // Raises EStreamError "Cannot write to decompressed stream.".
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }

  int Method() const { return header_[4]; }
  int PartCount() const { return index_.Count(); }
  // Parts decoded so far (cache misses), for tests and diagnostics.
  int64_t PartsDecoded() const { return partsDecoded_; }

 private:
  void Open(int64_t size);
  void BuildIndex();
  // The decoded bytes of part i, from the cache or decoded now.
  TVirtualStream& Part(int i);

  std::unique_ptr<TStream> ownedSource_;
  TStream* source_;
  uint8_t header_[12] = {};
  int cacheSize_;
  // Part number to its decoded bytes, newest first.
  TIntegerListEx<TVirtualStream> cache_{lfOwnsObjects};
  // Uncompressed offset of each part to its position in the source.
  TIntegerMap index_{lfSorted | lfDupError};
  int64_t sourceSize_ = 0;
  int64_t position_ = 0;
  int64_t size_ = 0;
  int64_t partsDecoded_ = 0;
  // The part that the last read ended in and its content's range: a read inside it (most reads
  // of a message's fields are a few bytes) needs no search and no look into the cache.
  const uint8_t* current_ = nullptr;
  int64_t currentStart_ = 0;
  int64_t currentEnd_ = 0;
};
