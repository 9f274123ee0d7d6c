// Owning lists of messages and their typed descendants.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Packet.h"

class TCustomPacketList : public TObject {
 public:
  TCustomPacketList() = default;
  ~TCustomPacketList() override = default;
  TCustomPacketList(const TCustomPacketList&) = delete;
  TCustomPacketList& operator=(const TCustomPacketList&) = delete;

  // The class of the items; TPacket here.
  virtual TPacketClass ItemClass() const { return TPacket::StaticClass(); }

  // Appends without any check; the list owns the message from then on.
  void AddPacket(std::unique_ptr<TPacket> packet);
  // The message's class must be ItemClass or a descendant (assertion failure otherwise).
  void Add(std::unique_ptr<TPacket> packet);
  // Clones of other's messages appended in order; other's ItemClass must descend from ours.
  void AddCopiesOf(const TCustomPacketList& other);
  // Clear, then AddCopiesOf; a list assigned from itself stays as it is.
  void Assign(const TCustomPacketList& other);
  void Clear() { items_.clear(); }
  bool IsEqual(const TCustomPacketList& other) const;
  bool IsEmpty() const { return items_.empty(); }
  int GetCount() const { return static_cast<int>(items_.size()); }
  // EListError "List index out of bounds (%d)" outside 0 to count - 1.
  TPacket* GetPacket(int index) const;
  void SetCapacity(int capacity) { items_.reserve(static_cast<size_t>(capacity)); }

  // 4-byte count, then whole messages of any registered class.
  void LoadFromStream(TStream& stream, TStreamingContext* context);
  void SaveToStream(TStream& stream, TStreamingContext* context) const;
  void SaveToWriter(packet_detail::TPacketWriter& writer, TStreamingContext* context) const;
  // LoadFromStream without a context, parsed at the cursor. An item of the same class that every
  // field read sets whole is filled again rather than made anew: the result is the same.
  void LoadFromCursor(packet_detail::TCursor& cursor);
  void ToText(std::string& s) const;
  void CheckWritable() const;

 private:
  // LoadFromStream's reading, which it guards.
  void LoadItems(TStream& stream, TStreamingContext* context);
  std::vector<std::unique_ptr<TPacket>> items_;
};

// The list of one item class: what its GetItem hands out is checked to be of that class.
template <class T>
class TTypedPacketList : public TCustomPacketList {
 public:
  TPacketClass ItemClass() const override { return T::StaticClass(); }
  // EInvalidCast "Invalid class typecast" when the item is not a T (a stream may hold any class).
  T* GetItem(int index) const {
    TPacket* p = GetPacket(index);
    if (!p->ClassType()->InheritsFrom(T::StaticClass())) throw EInvalidCast("Invalid class typecast");
    return static_cast<T*>(p);
  }
  T* operator[](int index) const { return GetItem(index); }
};
