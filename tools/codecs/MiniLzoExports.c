/* The entry points of "MiniLZO.dll" over minilzo: the container's argument order with size_t
   lengths, stdcall in the 32-bit build. */
#include <windows.h>

#include "minilzo.h"

#if defined(__i386__)
#define CODEC_CALL __stdcall
#else
#define CODEC_CALL
#endif

typedef int (*lzo_function)(const lzo_bytep, lzo_uint, lzo_bytep, lzo_uintp, lzo_voidp);

static int Call(lzo_function f, const unsigned char* src, size_t srcLen, unsigned char* dst, size_t* dstLen, void* work) {
  lzo_uint length = *dstLen;
  int result = f((lzo_bytep)src, srcLen, dst, &length, work);
  *dstLen = length;
  return result;
}

int CODEC_CALL MiniLzo1x1Compress(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t* dstLen, void* work) {
  return Call(lzo1x_1_compress, src, srcLen, dst, dstLen, work);
}

int CODEC_CALL MiniLzo1xDecompress(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t* dstLen, void* work) {
  return Call(lzo1x_decompress, src, srcLen, dst, dstLen, work);
}

int CODEC_CALL MiniLzo1xDecompressSafe(const unsigned char* src, size_t srcLen, unsigned char* dst, size_t* dstLen,
                                       void* work) {
  return Call(lzo1x_decompress_safe, src, srcLen, dst, dstLen, work);
}

/* minilzo checks that it was built for this compiler's types; a library that fails does not load. */
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) return lzo_init() == LZO_E_OK;
  return TRUE;
}
