# The launcher runtime: compiled once into a static archive that the tool
# links, with libzstd and one generated payload object, into every launcher.
# It uses no C++ library, so a plain C compiler driver can link it.

set(ZOLVAR_RUNTIME_SOURCES
  common/launcher_state.cc
  common/bounded_string.cc
  common/diagnostics.cc
  common/run_end.cc
  common/pinned_directory.cc
  launcher/cached_directory.cc
  launcher/entry_extraction.cc
  launcher/kept_times.cc
  launcher/target_directory.cc
  launcher/parallel_unpack.cc
  payload/payload_blob.cc
  payload/stream_reader.cc
  payload/consumed_input.cc
  naming/path_spec.cc
  naming/path_spec_names.cc
  naming/run_stable.cc
  naming/random_token.cc
  naming/own_executable.cc
  supervise/child.cc
  supervise/signals.cc
  supervise/remove_tree.cc
)

# The process entry sits in an archive of its own so that test programs,
# which bring their own main, can link the rest.
add_library(zolvar_runtime STATIC ${ZOLVAR_RUNTIME_SOURCES})
add_library(zolvar_main STATIC launcher/main.cc)
# The reading of templates alone, free of launcher state, for the tool's
# template check.
add_library(zolvar_template STATIC naming/path_spec_names.cc)
foreach(target zolvar_runtime zolvar_main zolvar_template)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${ZSTD_INCLUDE_DIR})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
  target_link_libraries(${target} PRIVATE zolvar_warnings zolvar_hardening)
endforeach()
set_target_properties(zolvar_runtime zolvar_main PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${ZOLVAR_RUNTIME_DIR})

# Everything the tool needs to link a launcher, side by side.
string(JOIN " " ZOLVAR_LINK_FLAGS_TEXT ${ZOLVAR_SANITIZER_FLAGS})
file(GENERATE OUTPUT ${ZOLVAR_RUNTIME_DIR}/link-flags CONTENT "${ZOLVAR_LINK_FLAGS_TEXT}\n")
add_custom_command(
  OUTPUT ${ZOLVAR_RUNTIME_DIR}/libzstd.a
  COMMAND ${CMAKE_COMMAND} -E copy ${ZSTD_STATIC_LIBRARY} ${ZOLVAR_RUNTIME_DIR}/libzstd.a
  DEPENDS ${ZSTD_STATIC_LIBRARY})
add_custom_target(zolvar_runtime_files ALL DEPENDS ${ZOLVAR_RUNTIME_DIR}/libzstd.a zolvar_runtime zolvar_main)

if(BUILD_TESTING)
  add_test(NAME runtime_include_layers
           COMMAND ${CMAKE_COMMAND} -DZOLVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/CheckRuntimeLayers.cmake)
  set_tests_properties(runtime_include_layers PROPERTIES LABELS unit)
endif()
