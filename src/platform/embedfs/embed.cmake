# kova_embed_table(<target> NAMESPACE <ns> ACCESSOR <fn> [ENTRIES <entry>...] [LIST <file>]
#                  [DEPENDS <file or target>...])
#   Builds the library <target> holding one embedded file table, reachable as ns::fn().
#   Entries: "D|/path|unixsec|nsec" or "F|/path|unixsec|nsec|<source file>", in table order.
#   LIST names a file of such entries, one per line, written by a build step (the web
#   applications' build writes one for its output directory); its rows follow ENTRIES.
function(kova_embed_table target)
  cmake_parse_arguments(A "" "NAMESPACE;ACCESSOR;LIST" "ENTRIES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table)
  set(entries ${A_ENTRIES})
  set(deps ${A_DEPENDS})
  if(A_LIST)
    list(APPEND entries "@${A_LIST}")
    list(APPEND deps ${A_LIST})
  endif()
  add_custom_command(OUTPUT ${out}.cpp
    COMMAND kova_embedgen table ${out} ${A_NAMESPACE} ${A_ACCESSOR} ${entries}
    DEPENDS kova_embedgen ${deps}
    COMMENT "Embedding file table ${A_NAMESPACE}::${A_ACCESSOR}"
    VERBATIM)
  kova_library(${target} SOURCES ${out}.cpp PUBLIC_DEPS kova_platform_embedfs)
endfunction()
