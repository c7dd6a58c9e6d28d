# Lays out an application tree for packing, run as
#   cmake -DMANIFEST=<file> -DSTAGE=<dir> -P ZolvarStage.cmake
# The manifest has one line per item, "<destination>\t<source>": a
# destination of "/" copies the content of the source directory to the top,
# "#" marks a line that only records a file of such a directory, any other
# copies the source file to that relative name. The tree is made
# afresh each time, so that what left the application leaves the launcher.
# Permissions and symbolic links are copied as they are.

file(REMOVE_RECURSE "${STAGE}" "${STAGE}.incoming")
file(MAKE_DIRECTORY "${STAGE}")
file(STRINGS "${MANIFEST}" lines)
foreach(line IN LISTS lines)
  string(FIND "${line}" "\t" tab)
  if(tab LESS 1)
    message(FATAL_ERROR "${MANIFEST}: bad line: ${line}")
  endif()
  string(SUBSTRING "${line}" 0 ${tab} destination)
  math(EXPR source_start "${tab} + 1")
  string(SUBSTRING "${line}" ${source_start} -1 source)
  if(destination STREQUAL "#")
    continue()
  endif()
  if(destination STREQUAL "/")
    file(COPY "${source}/" DESTINATION "${STAGE}")
    continue()
  endif()
  # Copied aside first, so that renaming it cannot meet another item.
  file(COPY "${source}" DESTINATION "${STAGE}.incoming")
  cmake_path(GET source FILENAME source_name)
  cmake_path(GET destination PARENT_PATH parent)
  file(MAKE_DIRECTORY "${STAGE}/${parent}")
  file(RENAME "${STAGE}.incoming/${source_name}" "${STAGE}/${destination}")
endforeach()
file(REMOVE_RECURSE "${STAGE}.incoming")
