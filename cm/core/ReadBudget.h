// What one read of a message builds: the objects, list entries, strings and buffers it makes,
// counted as they are made at what they cost in memory. One budget per thread: the outermost read
// opens it, and nested reads count against it. Charges outside a read count against no bound.
//
// A read is charged in three ways, and only these:
// - an object it makes, at its class's ReadCost (ChargeCost);
// - an item it makes or fills (a list entry, an empty string or buffer), at no less than
//   kReadItemMinCost, which also bounds the work per decoded byte (ChargeItem, ChargeCost);
// - a block (a string's, a byte buffer's, a list's) that grows past its capacity, at what it
//   grows by (ChargeGrowth): a block that already holds what arrives counts nothing, whatever path
//   the message came by.
// All of it is signed 64-bit arithmetic, so that no size of a 32-bit build wraps into a charge.
#pragma once

#include <algorithm>
#include <cstdint>

constexpr int64_t kReadItemMinCost = 256;
// The largest bound a read takes (larger settings are taken as this): no read comes near it.
constexpr int64_t kMaxReadBudget = INT64_MAX / 4;
// What the allocator adds to every block it hands out.
constexpr int64_t kHeapBlockOverhead = 16;
// What a message object that a read makes counts for each of its fields, beside its size.
constexpr int64_t kReadFieldCost = 256;

// What a read counts for an object of instanceSize bytes built with fields fields (its fixed
// members' included): its heap block and each field, at no less than an item.
constexpr int64_t ObjectReadCost(int64_t instanceSize, int64_t fields) {
  return std::max(instanceSize + kHeapBlockOverhead + kReadFieldCost * fields, kReadItemMinCost);
}

class TReadBudget {
 public:
  // Exception "Cannot load packet: the message builds more than %d bytes" once the read's total
  // would pass its bound; the charge is then not counted.
  // A cost known to be no less than kReadItemMinCost (an object's ReadCost, a constant): the hot
  // paths' charge, a subtraction and a sign test.
  void ChargeCost(int64_t cost) {
    left_ -= cost;
    if (left_ < 0) [[unlikely]] RaiseOver(cost);
  }
  void ChargeItem() { ChargeCost(kReadItemMinCost); }
  // A block growing from capacity before to after (in bytes): what it adds, nothing if it fits.
  void ChargeGrowth(int64_t before, int64_t after) {
    if (after > before) ChargeCost(after - before);
  }
  // Whether bytes more would stay within the bound.
  bool Fits(int64_t bytes) const { return bytes <= left_; }
  // What the current (or the last) read counted so far.
  int64_t Used() const { return Open() ? limit_ - left_ : used_; }

  // Message reads open on this thread: the outermost opens the budget, unless a scope holds it.
  int Depth() const { return depth_ & kReadsMask; }
  void EnterRead(int64_t limit) {
    if (depth_++ == 0) Start(limit);
  }
  void LeaveRead() {
    if (--depth_ == 0) Stop();
  }
  // Opens the budget for reads that are not one message's (a list's items), where none is open.
  bool Hold(int64_t limit) {
    if (depth_ != 0) return false;
    depth_ = kHeld;
    Start(limit);
    return true;
  }
  void Release() {
    depth_ -= kHeld;
    Stop();
  }

 private:
  // Outside a read what is left grows by this much, so that charges there meet no bound.
  static constexpr int64_t kAfterRead = kMaxReadBudget;
  // depth_ holds the reads open in its low half and a scope's hold above it: one test of it
  // tells an outermost read, with no flag of its own to ask.
  static constexpr int kReadsMask = 0xFFFF;
  static constexpr int kHeld = kReadsMask + 1;
  bool Open() const { return depth_ != 0; }
  // limit is at most kMaxReadBudget, so that what is left never overflows.
  void Start(int64_t limit) {
    limit_ = limit;
    left_ = limit;
  }
  void Stop() {
    used_ = limit_ - left_;
    left_ += kAfterRead;
  }
  [[noreturn]] void RaiseOver(int64_t cost);
  int64_t left_ = kAfterRead;
  int64_t limit_ = 0;
  int64_t used_ = 0;
  int depth_ = 0;
};

inline TReadBudget& ThreadReadBudget() {
  static thread_local TReadBudget budget;
  return budget;
}

class TReadBudgetScope {
 public:
  explicit TReadBudgetScope(int64_t limit) : mine_(ThreadReadBudget().Hold(limit)) {}
  ~TReadBudgetScope() {
    if (mine_) ThreadReadBudget().Release();
  }
  TReadBudgetScope(const TReadBudgetScope&) = delete;
  TReadBudgetScope& operator=(const TReadBudgetScope&) = delete;

 private:
  const bool mine_;
};
