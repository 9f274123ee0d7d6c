// LZO for the compression container: Debian's liblzo2, linked.
#include <lzo/lzo1x.h>

#include "Compression.h"

namespace {

// liblzo2's own lengths are lzo_uint (size_t here) and its sources are not const-qualified.
int Lzo1x1Compress(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t* dstLen, void* work) {
  lzo_uint length = *dstLen;
  const int result = lzo1x_1_compress(const_cast<uint8_t*>(src), srcLen, dst, &length, work);
  *dstLen = length;
  return result;
}

int Lzo1xDecompress(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t* dstLen, void* work) {
  lzo_uint length = *dstLen;
  const int result = lzo1x_decompress(const_cast<uint8_t*>(src), srcLen, dst, &length, work);
  *dstLen = length;
  return result;
}

int Lzo1xDecompressSafe(const uint8_t* src, size_t srcLen, uint8_t* dst, size_t* dstLen, void* work) {
  lzo_uint length = *dstLen;
  const int result = lzo1x_decompress_safe(const_cast<uint8_t*>(src), srcLen, dst, &length, work);
  *dstLen = length;
  return result;
}

}  // namespace

const TLzoFunctions& LinkedLzoFunctions() {
  static const TLzoFunctions functions = [] {
    // The library checks that it was built for this compiler's types.
    CM_ASSERT(lzo_init() == LZO_E_OK);
    return TLzoFunctions{Lzo1x1Compress, Lzo1xDecompress, Lzo1xDecompressSafe};
  }();
  return functions;
}
