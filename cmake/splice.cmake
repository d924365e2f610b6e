# An embedded text file shares its common pieces at build time: a line
#   // splice: NAME
# stands for the file NAME, relative to the file that names it, and is
# replaced by it whole. The shipped text stays self-contained.
# tests/page-scripts/support/scripts.js reads the page scripts the same way.
set(VT_SPLICE_LINE "[ \t]*// splice: ([^ \t\r\n]+)[ \t]*\r?\n")

# The files `path` splices in, as absolute paths.
function(vt_spliced_files path out)
  file(STRINGS "${path}" lines REGEX "^[ \t]*// splice: ")
  get_filename_component(dir "${path}" DIRECTORY)
  set(found)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "splice: ([^ \t\r\n]+)" _ "${line}")
    list(APPEND found "${dir}/${CMAKE_MATCH_1}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The text of `path` with its splice lines replaced.
function(vt_splice path out)
  file(READ "${path}" text)
  get_filename_component(dir "${path}" DIRECTORY)
  while(text MATCHES "${VT_SPLICE_LINE}")
    set(line "${CMAKE_MATCH_0}")
    set(piece "${dir}/${CMAKE_MATCH_1}")
    if(NOT EXISTS "${piece}")
      message(FATAL_ERROR "${path}: no file ${CMAKE_MATCH_1} to splice in")
    endif()
    file(READ "${piece}" piece_text)
    string(REPLACE "${line}" "${piece_text}" text "${text}")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
