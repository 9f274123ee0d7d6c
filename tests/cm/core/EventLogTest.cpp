#include "EventLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct TEntry {
  std::string format;
  std::string text;  // the first string argument
  int32_t kind;
  int32_t group;
};

// An active sink that keeps its entries and numbers its groups from 1.
class TRecordingLog : public TEventLog {
 public:
  TRecordingLog() : TEventLog(false, true) {}
  void WriteEntry(std::string_view format, std::span<const TVarRec> arguments, int32_t kind,
                  int32_t group) override {
    std::string text;
    if (!arguments.empty() && arguments[0].kind == TVarRec::String) text = std::string(arguments[0].s);
    entries.push_back({std::string(format), text, kind, group});
  }
  int32_t BeginGroup(int32_t kind, std::string_view title, int32_t group) override {
    begun.push_back({std::string(title), {}, kind, group});
    return ++lastGroup;
  }
  std::vector<TEntry> entries, begun;
  int32_t lastGroup = 0;
};

}  // namespace

TEST(EventLog, DefaultSinkKeepsNothingAndCannotBeFreedOrViewed) {
  TEventLog& log = DefaultEventLog();
  EXPECT_EQ(&log, &DefaultEventLog());
  EXPECT_TRUE(log.Permanent());
  EXPECT_FALSE(log.Active());
  EXPECT_NO_THROW(log.Write("a\r\nb", true, 3, "p: "));
  const TVarRec args[] = {TVarRec(5)};
  EXPECT_NO_THROW(log.WriteEntry("<dw>", args, 0, kCurrentEventGroup));
  EXPECT_EQ(log.BeginGroup(0, "t", kCurrentEventGroup), -1);
  EXPECT_EQ(log.CurrentGroup(), -1);

  try {
    log.Free();
    FAIL() << "freed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Attempt to free a permanent event log object");
  }
  try {
    log.CreateView(0, "v", kCurrentEventGroup);
    FAIL() << "view made";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot create views for inactive event log");
  }
  // Still the default after both refusals.
  EXPECT_EQ(&log, &DefaultEventLog());
}

TEST(EventLog, DefaultSinkDestroyedThroughTheRootClassIsMadeAgain) {
  TEventLog* first = &DefaultEventLog();
  // An owning list of root objects destroys what it holds without the permanent check.
  delete static_cast<TObject*>(first);
  TEventLog& second = DefaultEventLog();
  EXPECT_EQ(&second, &DefaultEventLog());
  EXPECT_TRUE(second.Permanent());
  EXPECT_NO_THROW(second.Write("still there", false, 0));
}

TEST(EventLog, WriteSplitsLinesIntoEntries) {
  TEventLogPtr<TRecordingLog> log(new TRecordingLog);
  log->Write("one\r\ntwo\nthree", true, 7, "pre ", 4);
  ASSERT_EQ(log->entries.size(), 3u);
  const char* lines[] = {"one", "two", "three"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log->entries[i].format, "pre <text>");
    EXPECT_EQ(log->entries[i].text, lines[i]);
    EXPECT_EQ(log->entries[i].kind, 7);
    EXPECT_EQ(log->entries[i].group, 4);
  }
  log->Write("a\r\nb", false, 1);
  ASSERT_EQ(log->entries.size(), 4u);
  EXPECT_EQ(log->entries[3].format, "<text>");
  EXPECT_EQ(log->entries[3].text, "a\r\nb");
  EXPECT_EQ(log->entries[3].group, kCurrentEventGroup);
}

TEST(EventLog, ViewsForwardUnderTheirGroup) {
  TEventLogPtr<TRecordingLog> log(new TRecordingLog);
  TEventLogSettings settings;
  settings.Bytes[3] = 9;
  settings.Value = 77;
  log->SetSettings(settings);

  auto view = log->CreateView(2, "first", kCurrentEventGroup);
  ASSERT_EQ(log->begun.size(), 1u);
  EXPECT_EQ(log->begun[0].format, "first");
  EXPECT_EQ(view->CurrentGroup(), 1);
  EXPECT_EQ(view->Title(), "first");
  EXPECT_EQ(&view->Parent(), log.get());
  EXPECT_EQ(view->Settings().Bytes[3], 9);
  EXPECT_EQ(view->Settings().Value, 77u);

  view->Write("x", false, 5);       // current group: the view's
  view->Write("y", false, 5, "", 9);  // an explicit group stays
  ASSERT_EQ(log->entries.size(), 2u);
  EXPECT_EQ(log->entries[0].group, 1);
  EXPECT_EQ(log->entries[1].group, 9);

  // A view of a view is made on the parent, its group begun under the view's.
  auto inner = view->CreateView(3, "second", kCurrentEventGroup);
  ASSERT_EQ(log->begun.size(), 2u);
  EXPECT_EQ(log->begun[1].group, 1);
  EXPECT_EQ(inner->CurrentGroup(), 2);
  EXPECT_EQ(&inner->Parent(), log.get());
  inner->Write("z", false, 0);
  EXPECT_EQ(log->entries.back().group, 2);
}

TEST(EventLog, ViewGroupBelowOneIsRefused) {
  // The plain sink's groups are -1: no view can stand on them.
  class TNoGroups : public TEventLog {
   public:
    TNoGroups() : TEventLog(false, true) {}
  };
  TEventLogPtr<TNoGroups> log(new TNoGroups);
  EXPECT_THROW(log->CreateView(0, "v", kCurrentEventGroup), EAssertionFailed);
}

TEST(VersionInfoCache, NamesDifferingInAsciiCaseAreOneKey) {
  TVersionInfoCache cache;
  auto& map = cache.Map();
  EXPECT_EQ(map.BucketCount(), 256);
  EXPECT_TRUE(map.OwnsObjects());
  auto* object = new TObject;
  map.Add("C:\\Tools\\Cl.EXE", 0x0013000A0001LL, object);
  std::unique_ptr<TObject> second(new TObject);
  EXPECT_THROW(map.Add("c:\\tools\\cl.exe", 1, second.get()), Exception);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.ObjectOf("C:\\TOOLS\\CL.exe"), object);
}
