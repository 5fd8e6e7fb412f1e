# Writes OUT, the rows of messages_text's table of fixed texts: one for every
# constant text that IN (src/installer/messages.h) declares, so that a new
# text is there without a line of its own.
#   cmake -DIN=messages.h -DOUT=fixed_texts.inc -P fixed_texts.cmake
file(STRINGS ${IN} _lines REGEX "^inline constexpr const char\\* [A-Za-z_][A-Za-z0-9_]* =")
set(_rows "// Made from src/installer/messages.h by tests/support/fixed_texts.cmake.\n")
foreach(_line IN LISTS _lines)
  # A line holding ";" comes as more than one item: the name is in the first.
  if(_line MATCHES "^inline constexpr const char\\* ([A-Za-z_][A-Za-z0-9_]*) =")
    string(APPEND _rows "{\"${CMAKE_MATCH_1}\", messages::${CMAKE_MATCH_1}},\n")
  endif()
endforeach()
file(WRITE ${OUT}.new "${_rows}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
