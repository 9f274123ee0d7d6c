// The library's receiver of structured log entries, its views, the process's
// default sink, and a keyed store of file version numbers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "CommonLists.h"
#include "StringList.h"
#include "SysUtils.h"

// Stands for the sink's current group.
constexpr int32_t kCurrentEventGroup = -1;

class TEventLog;
class TEventLogView;

struct TEventLogFree {
  void operator()(TEventLog* log) const;
};
template <class T = TEventLog>
using TEventLogPtr = std::unique_ptr<T, TEventLogFree>;

struct TEventLogSettings {
  std::array<uint8_t, 16> Bytes{};
  uint32_t Value = 0;
};

// Accepts entries and drops them; concrete sinks decide where entries go.
// Freed through Free (a permanent sink refuses); views come as TEventLogPtr.
class TEventLog : public TObject {
 public:
  TEventLog(bool permanent, bool active) : permanent_(permanent), active_(active) {}
  TEventLog(const TEventLog&) = delete;
  TEventLog& operator=(const TEventLog&) = delete;

  // Format names its placeholders ("<text>", "<str>", ...); Group -1 is the current group.
  virtual void WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t kind,
                          int32_t group);
  // The new group's number; -1 here.
  virtual int32_t BeginGroup(int32_t kind, std::string_view title, int32_t group);
  // Exception "Cannot create views for inactive event log" on an inactive sink.
  virtual TEventLogPtr<TEventLogView> CreateView(int32_t kind, std::string_view title, int32_t group);
  virtual void EndGroup() {}
  virtual int32_t CurrentGroup() const { return kCurrentEventGroup; }
  // Nothing here; a sink that holds entries back writes them out.
  virtual void Flush() {}

  // With splitLines each line of text is one entry; else one entry prefix + "<text>" with text.
  void Write(std::string_view text, bool splitLines, int32_t kind, std::string_view prefix = {},
             int32_t group = kCurrentEventGroup);

  // Frees the sink; Exception "Attempt to free a permanent event log object" for a permanent one.
  void Free();

  bool Permanent() const { return permanent_; }
  bool Active() const { return active_; }
  const TEventLogSettings& Settings() const { return settings_; }
  void SetSettings(const TEventLogSettings& settings) { settings_ = settings; }

 protected:
  ~TEventLog() override;
  void SetActive(bool active) { active_ = active; }

 private:
  bool permanent_;
  bool active_;
  TEventLogSettings settings_;
};

inline void TEventLogFree::operator()(TEventLog* log) const { log->Free(); }

// Forwards to its parent under a group of its own.
class TEventLogView : public TEventLog {
 public:
  // Group is at least 1 (assertion failure otherwise).
  TEventLogView(TEventLog& parent, std::string_view title, int32_t group);

  void WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t kind,
                  int32_t group) override;
  int32_t BeginGroup(int32_t kind, std::string_view title, int32_t group) override;
  TEventLogPtr<TEventLogView> CreateView(int32_t kind, std::string_view title, int32_t group) override;
  void EndGroup() override { parent_.EndGroup(); }
  int32_t CurrentGroup() const override { return group_; }

  TEventLog& Parent() const { return parent_; }
  const std::string& Title() const { return title_; }

 protected:
  ~TEventLogView() override = default;

 private:
  int32_t OwnGroup(int32_t group) const { return group == kCurrentEventGroup ? group_ : group; }

  TEventLog& parent_;
  int32_t group_;
  std::string title_;
};

// The process's default sink: permanent, inactive, keeps nothing. Created on first use.
TEventLog& DefaultEventLog();

// File name (ASCII case ignored) to version number; a second entry for a name is refused.
class TVersionInfoCache : public TObject {
 public:
  TVersionInfoCache();
  TStringInt64ObjectMap_HashTable<TObject>& Map() { return map_; }

 private:
  TStringInt64ObjectMap_HashTable<TObject> map_;
};
