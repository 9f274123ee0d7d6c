// A process-wide setting changed for one test and put back after it.
#pragma once

#include <cstdint>

template <int64_t (*Get)(), void (*Set)(int64_t)>
class TSettingScope {
 public:
  explicit TSettingScope(int64_t value) : saved_(Get()) { Set(value); }
  ~TSettingScope() { Set(saved_); }
  TSettingScope(const TSettingScope&) = delete;
  TSettingScope& operator=(const TSettingScope&) = delete;

 private:
  int64_t saved_;
};
