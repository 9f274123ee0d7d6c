// Our QuickLZ codecs: 1.20 with its default settings and 1.31 at compression level 1 (not
// streaming). The compressors produce the same bytes as the original libraries; the decoders
// accept their data and check every read and write against the sizes they are given.
//
// Block: a 3-byte header (inputs below 216 bytes: flags, total size, uncompressed size) or a
// 9-byte one (flags, then both sizes as 32-bit little-endian values). Flags bit 0: compressed
// (else the input follows raw); bit 1: 9-byte header.
//
// No routine here raises: these also stand behind the exports of "QuickLZ.dll" and
// "QuickLZ131.dll", where nothing may unwind into the caller.
#pragma once

#include <cstddef>
#include <cstdint>

// The calling convention of the compression libraries' entry points: the 32-bit Windows
// libraries export stdcall functions ("_qlz_compress@12").
#if defined(_WIN32) && defined(__i386__)
#define CM_CODEC_CALL __stdcall
#else
#define CM_CODEC_CALL
#endif

// Room a compressor needs behind the destination: size + this.
constexpr size_t kQlz120CompressOverhead = 36000;
constexpr size_t kQlz131CompressOverhead = 400;
// The scratch sizes that QuickLZ 1.31 answers (settings 1 and 2), the same in every build.
constexpr size_t kQlz131CompressScratch = 32784;
constexpr size_t kQlz131DecompressScratch = 16;
// Inputs from this size on get the 9-byte header.
constexpr size_t kQlzLongHeaderFrom = 216;

struct TQlzHeader {
  uint8_t Flags = 0;
  size_t HeaderSize = 0;        // 3 or 9
  size_t CompressedSize = 0;    // the whole block, header included
  size_t DecompressedSize = 0;
  bool Compressed() const { return (Flags & 1) != 0; }
};

// Reads the header of the block at source; false when sourceLength cannot hold it or its
// total size is below the header's own.
bool QlzReadHeader(const void* source, size_t sourceLength, TQlzHeader& header);

// Compresses size bytes into destination, which holds destinationSize bytes (at least size +
// the overhead). Answers the block's size; 0 when the room is short or the size does not fit
// 32 bits. 1.20 takes size 0 (a 12-byte block); 1.31 answers 0 for it and writes nothing.
size_t Qlz120Compress(const void* source, size_t size, void* destination, size_t destinationSize);
size_t Qlz131Compress(const void* source, size_t size, void* destination, size_t destinationSize);

// Decodes the block in the first sourceLength bytes of source into destination, which holds
// destinationSize bytes. Answers the uncompressed size, or -1 when the header is refused, the
// data would run past either buffer, or it is not what the compressors make. 1.20 refuses flags
// with any of bits 2 to 7 set; 1.31 ignores them. Nothing is written past destinationSize.
int64_t Qlz120Decompress(const void* source, size_t sourceLength, void* destination, size_t destinationSize);
int64_t Qlz131Decompress(const void* source, size_t sourceLength, void* destination, size_t destinationSize);

// The libraries' own entry points, with their argument orders. Their callers vouch that the
// block's header tells the truth about the buffers (the container checks it first): the
// decoders take the header's sizes as the bounds of their reads and writes.
extern "C" {
size_t CM_CODEC_CALL QlzLib120SizeDecompressed(const char* source);
size_t CM_CODEC_CALL QlzLib120SizeSource(const char* source);
// destination: size + 36,000 bytes.
size_t CM_CODEC_CALL QlzLib120Compress(const void* source, char* destination, size_t size);
// 0 for a block it refuses.
size_t CM_CODEC_CALL QlzLib120Decompress(const char* source, void* destination);

size_t CM_CODEC_CALL QlzLib131SizeDecompressed(const char* source);
size_t CM_CODEC_CALL QlzLib131SizeCompressed(const char* source);
// destination: size + 400 bytes; scratch: 32,784 bytes (unused: our table lives on the stack).
size_t CM_CODEC_CALL QlzLib131Compress(const void* source, char* destination, size_t size, char* scratch);
size_t CM_CODEC_CALL QlzLib131Decompress(const char* source, void* destination, char* scratch);
// 0 level (1), 1 compression scratch (32,784), 2 decompression scratch (16), 3 streaming buffer
// (0), 4 run detection (1), 5 incompressible speed-up (1), 6 memory-safe decoding (0), 7 to 9
// the version (1, 3, 1); -1 for anything else.
int CM_CODEC_CALL QlzLib131GetSetting(int setting);
}
