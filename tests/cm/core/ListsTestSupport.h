// Helpers of the list, hash table and read tests.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "SysUtils.h"

// "<exception class>: <message>" of what f raises, or "no exception"; a failure of the run time's
// (not the library's) as "bare <its type>".
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  } catch (const std::exception& e) {
    return std::string("bare ") + typeid(e).name();
  }
  return "no exception";
}
