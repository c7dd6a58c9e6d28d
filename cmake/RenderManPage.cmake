# Turns the manual page's source into roff, run as
#   cmake -DSOURCE=<page.md> -DOUTPUT=<page> -DVERSION=<version> -P RenderManPage.cmake
# The source is a small part of Markdown:
#   % name section "title"       the first line
#   # HEADING, ## Subheading
#   - term                       an item of a list of terms; its text follows
#     text                       on lines indented by two spaces
#       literal                  lines indented by four spaces, shown as they are
#   `bold`, *italic*             within text, terms and headings
# Blank lines separate paragraphs.

# Characters that CMake's lists would take apart stand in for themselves
# as control characters until the end.
string(ASCII 1 semicolon)
string(ASCII 2 open_bracket)
string(ASCII 3 close_bracket)

file(READ "${SOURCE}" text)
string(REPLACE ";" "${semicolon}" text "${text}")
string(REPLACE "[" "${open_bracket}" text "${text}")
string(REPLACE "]" "${close_bracket}" text "${text}")
string(REPLACE "\\" "\\e" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Inline markup to roff; in bold text (names of commands and options) a
# hyphen is a minus sign.
function(_zolvar_inline input out)
  set(line "${input}")
  while(line MATCHES "`([^`]*)`")
    set(code "${CMAKE_MATCH_1}")
    string(REPLACE "-" "\\-" bold "${code}")
    string(REPLACE "`${code}`" "\\fB${bold}\\fR" line "${line}")
  endwhile()
  string(REGEX REPLACE "\\*([^*]+)\\*" "\\\\fI\\1\\\\fR" line "${line}")
  # A line must not start a roff request.
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

set(roff "")
set(after_heading TRUE)
set(in_paragraph FALSE)
set(in_literal FALSE)
set(section "")
foreach(line IN LISTS lines)
  if(in_literal AND NOT line MATCHES "^    ")
    string(APPEND roff ".fi\n.RE\n")
    set(in_literal FALSE)
  endif()
  if(line MATCHES "^% ([^ ]+) ([0-9]) \"(.*)\"$")
    string(TOUPPER "${CMAKE_MATCH_1}" title)
    string(APPEND roff
           ".TH ${title} ${CMAKE_MATCH_2} \"\" \"${CMAKE_MATCH_1} ${VERSION}\" \"${CMAKE_MATCH_3}\"\n")
  elseif(line MATCHES "^# (.*)$")
    set(section "${CMAKE_MATCH_1}")
    string(APPEND roff ".SH ${section}\n")
    set(after_heading TRUE)
    set(in_paragraph FALSE)
  elseif(line MATCHES "^## (.*)$")
    string(REPLACE "-" "\\-" heading "${CMAKE_MATCH_1}")
    string(APPEND roff ".SS \"${heading}\"\n")
    set(after_heading TRUE)
    set(in_paragraph FALSE)
  elseif(line STREQUAL "")
    set(in_paragraph FALSE)
  elseif(line MATCHES "^    (.*)$")
    if(NOT in_literal)
      string(APPEND roff ".PP\n.RS 4\n.nf\n")
      set(in_literal TRUE)
    endif()
    string(REPLACE "-" "\\-" literal "${CMAKE_MATCH_1}")
    string(APPEND roff "\\&${literal}\n")
    set(after_heading FALSE)
  elseif(line MATCHES "^- (.*)$")
    _zolvar_inline("${CMAKE_MATCH_1}" term)
    string(APPEND roff ".TP\n${term}\n")
    set(after_heading FALSE)
    set(in_paragraph TRUE)
  elseif(line MATCHES "^  (.*)$")
    _zolvar_inline("${CMAKE_MATCH_1}" item_text)
    string(APPEND roff "${item_text}\n")
  else()
    if(section STREQUAL "NAME")
      string(REPLACE " - " " \\- " line "${line}")
    endif()
    _zolvar_inline("${line}" paragraph_text)
    if(NOT in_paragraph AND NOT after_heading)
      string(APPEND roff ".PP\n")
    endif()
    string(APPEND roff "${paragraph_text}\n")
    set(after_heading FALSE)
    set(in_paragraph TRUE)
  endif()
endforeach()
if(in_literal)
  string(APPEND roff ".fi\n.RE\n")
endif()

string(REPLACE "${semicolon}" ";" roff "${roff}")
string(REPLACE "${open_bracket}" "[" roff "${roff}")
string(REPLACE "${close_bracket}" "]" roff "${roff}")
file(WRITE "${OUTPUT}" "${roff}")
