// A memory stream's bytes handed out through a plain stream, so that message reads take the
// buffered or the field-by-field path, as from a file.
#pragma once

#include "Classes.h"

class TNotInMemory : public TStream {
 public:
  explicit TNotInMemory(TCustomMemoryStream& inner) : inner_(inner) {}
  int32_t Read(void* buffer, int32_t count) override { return inner_.Read(buffer, count); }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return inner_.Seek(offset, origin); }

 private:
  TCustomMemoryStream& inner_;
};
