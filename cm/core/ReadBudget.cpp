#include "ReadBudget.h"

#include "SysUtils.h"

void TReadBudget::RaiseOver(int64_t cost) {
  left_ += cost;
  throw Exception(Format("Cannot load packet: the message builds more than %d bytes", {limit_}));
}
