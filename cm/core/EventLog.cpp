#include "EventLog.h"

#include <atomic>

namespace {

std::atomic<TEventLog*> gDefaultEventLog{nullptr};

}  // namespace

TEventLog::~TEventLog() {
  TEventLog* self = this;
  gDefaultEventLog.compare_exchange_strong(self, nullptr);
}

void TEventLog::Free() {
  if (permanent_) throw Exception("Attempt to free a permanent event log object");
  delete this;
}

void TEventLog::WriteEntry(std::string_view, std::span<const TVarRec>, int32_t, int32_t) {}

int32_t TEventLog::BeginGroup(int32_t, std::string_view, int32_t) { return kCurrentEventGroup; }

TEventLogPtr<TEventLogView> TEventLog::CreateView(int32_t kind, std::string_view title, int32_t group) {
  if (!active_) throw Exception("Cannot create views for inactive event log");
  const int32_t viewGroup = BeginGroup(kind, title, group);
  return TEventLogPtr<TEventLogView>(new TEventLogView(*this, title, viewGroup));
}

void TEventLog::Write(std::string_view text, bool splitLines, int32_t kind, std::string_view prefix,
                      int32_t group) {
  if (splitLines) {
    TStringListEx lines;
    lines.SetText(text);
    for (int i = 0; i < lines.Count(); ++i) Write(lines[i], false, kind, prefix, group);
    return;
  }
  const std::string format = std::string(prefix) + "<text>";
  const TVarRec arguments[] = {TVarRec(text)};
  WriteEntry(format, arguments, kind, group);
}

TEventLogView::TEventLogView(TEventLog& parent, std::string_view title, int32_t group)
    : TEventLog(false, parent.Active()), parent_(parent), group_(group), title_(title) {
  CM_ASSERT(group >= 1);
  SetSettings(parent.Settings());
}

void TEventLogView::WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t kind,
                               int32_t group) {
  parent_.WriteEntry(format, arguments, kind, OwnGroup(group));
}

int32_t TEventLogView::BeginGroup(int32_t kind, std::string_view title, int32_t group) {
  return parent_.BeginGroup(kind, title, OwnGroup(group));
}

TEventLogPtr<TEventLogView> TEventLogView::CreateView(int32_t kind, std::string_view title, int32_t group) {
  if (!Active()) throw Exception("Cannot create views for inactive event log");
  const int32_t viewGroup = BeginGroup(kind, title, group);
  return TEventLogPtr<TEventLogView>(new TEventLogView(parent_, title, viewGroup));
}

TEventLog& DefaultEventLog() {
  TEventLog* log = gDefaultEventLog.load();
  if (log) return *log;
  // Made on first use, and again after the default one was destroyed through the root class.
  auto* created = new TEventLog(true, false);
  if (gDefaultEventLog.compare_exchange_strong(log, created)) return *created;
  // Another thread's came first: ours goes the root class's way, past the permanent check.
  delete static_cast<TObject*>(created);
  return *log;
}

TVersionInfoCache::TVersionInfoCache() : map_(dupError, htOwnsObjects | htIgnoreCase, 8) {}
