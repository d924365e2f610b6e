# vt_embed(<target> NAMESPACE <ns> HEADER <file.hpp> FILES <name>=<path> ...)
#
# Embeds files into <target> as `extern const std::string_view <ns>::<name>`,
# declared in the generated header <file.hpp>. The files stay the single
# source; the constants are regenerated whenever a file, or a piece it
# splices in (splice.cmake), changes.
set(VT_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)
set(VT_SPLICE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/splice.cmake)
include(${VT_SPLICE_SCRIPT})

function(vt_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded/${target})
  set(out_cpp ${out_dir}/embedded.cpp)
  set(out_hpp ${out_dir}/${E_HEADER})
  set(deps)
  set(spec)
  foreach(entry IN LISTS E_FILES)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 path)
    if(NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    vt_spliced_files(${path} pieces)
    list(APPEND deps ${path} ${pieces})
    # The pieces are found at configure time, so a change to a file that
    # splices configures again.
    if(pieces)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    endif()
    list(APPEND spec "${name}=${path}")
  endforeach()
  string(REPLACE ";" "|" spec_arg "${spec}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp}
            -DNAMESPACE=${E_NAMESPACE} "-DSPEC=${spec_arg}" -P ${VT_EMBED_SCRIPT}
    DEPENDS ${deps} ${VT_EMBED_SCRIPT} ${VT_SPLICE_SCRIPT}
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
