# Writes the native status names of ntstatus.h (STATUS_, RPC_NT_, EPT_NT_) as C++ table rows,
# in the header's order, so that the first name of a code wins a lookup.
#   cmake -DHEADER=<ntstatus.h> -DOUTPUT=<file> -P NtStatusTable.cmake
file(STRINGS "${HEADER}" lines REGEX "^#define[ \t]+(STATUS_|RPC_NT_|EPT_NT_)")
set(rows "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#define[ \t]+((STATUS_|RPC_NT_|EPT_NT_)[A-Za-z0-9_]+)[ \t]+\\(\\(NTSTATUS\\)[ \t]*0x([0-9A-Fa-f]+)L?\\)")
    string(APPEND rows "    {0x${CMAKE_MATCH_3}u, \"${CMAKE_MATCH_1}\"},\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no status codes found in ${HEADER}")
endif()
set(text "// Made at build time from ${HEADER}: do not edit.\n// ${count} names.\n${rows}")
# Unchanged output keeps its time stamp: nothing is compiled again for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
