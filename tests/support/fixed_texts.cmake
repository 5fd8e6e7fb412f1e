# Writes the rows of messages_text's tables from IN (src/installer/messages.h),
# so that a new text is there without a line of its own:
#   OUT      one for every constant text (inline constexpr const char* NAME = ...)
#   FORMATS  one for every format, a function of the values that returns the
#            text (std::string NAME(...), inline or declared for messages.cpp);
#            how many values it takes and how each is read the compiler finds
#            from its parameters (messages_text.cpp: formatOf)
#   cmake -DIN=messages.h -DOUT=fixed_texts.inc -DFORMATS=formats.inc -P fixed_texts.cmake
file(READ ${IN} _text)
set(_head "// Made from src/installer/messages.h by tests/support/fixed_texts.cmake.\n")

set(_rows "${_head}")
string(REGEX MATCHALL "\ninline constexpr const char\\* [A-Za-z_][A-Za-z0-9_]* =" _constants "${_text}")
foreach(_line IN LISTS _constants)
  string(REGEX REPLACE ".* ([A-Za-z_][A-Za-z0-9_]*) =$" "\\1" _name "${_line}")
  string(APPEND _rows "{\"${_name}\", messages::${_name}},\n")
endforeach()

# A format's declaration opens a line; one that a template line opens (such as
# failureText, of a failure and not of values) is none.
set(_formats "${_head}")
string(REGEX MATCHALL "\n(inline )?std::string [A-Za-z_][A-Za-z0-9_]*\\(" _all "${_text}")
foreach(_line IN LISTS _all)
  string(REGEX REPLACE ".*std::string ([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" _name "${_line}")
  string(REGEX MATCH "\ntemplate[^\n]*\n(inline )?std::string ${_name}\\(" _template "${_text}")
  if(_template)
    continue()
  endif()
  string(APPEND _formats "{\"${_name}\", formatOf(&messages::${_name})},\n")
endforeach()

foreach(_pair "OUT;_rows" "FORMATS;_formats")
  list(GET _pair 0 _file)
  list(GET _pair 1 _content)
  if(NOT DEFINED ${_file})
    continue()
  endif()
  file(WRITE ${${_file}}.new "${${_content}}")
  file(COPY_FILE ${${_file}}.new ${${_file}} ONLY_IF_DIFFERENT)
  file(REMOVE ${${_file}}.new)
endforeach()
