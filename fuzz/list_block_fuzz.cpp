// The list-block readers take counts and records from outside: they must raise, never crash or
// allocate beyond what the input holds. The first byte picks the list; the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "Classes.h"
#include "CommonLists.h"

namespace {

// A read-only stream over the fuzzer's bytes.
class TInputStream : public TCustomMemoryStream {
 public:
  TInputStream(const uint8_t* data, size_t size) { SetPointer(const_cast<uint8_t*>(data), static_cast<int64_t>(size)); }
  int32_t Write(const void*, int32_t) override { return 0; }
};

// Loads, then writes the list again and reads that back: what was taken in must travel intact.
template <class List>
void RoundTrip(List& list, TStream& input) {
  try {
    list.LoadFromStream(input);
  } catch (const EReadError&) {
    return;
  }
  TMemoryStream out;
  list.SaveToStream(out);
  out.SetPosition(0);
  List back(list.Flags());
  back.LoadFromStream(out);
  if (!back.IsEqual(list) || out.GetPosition() != out.GetSize()) __builtin_trap();
  // A loaded list stays usable.
  if (list.Count() > 0) list.Delete(list.Count() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TInputStream input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      TIntegerList list;
      list.Add(7);
      RoundTrip(list, input);
      break;
    }
    case 1: {
      TPointer64IntegerList list;
      RoundTrip(list, input);
      break;
    }
    default: {
      TIntegerMap map;
      RoundTrip(map, input);
      break;
    }
  }
  return 0;
}
