# kova_embed_table(<target> NAMESPACE <ns> ACCESSOR <fn> ENTRIES <entry>... [DEPENDS <file>...])
#   Builds the library <target> holding one embedded file table, reachable as ns::fn().
#   Entries: "D|/path|unixsec|nsec" or "F|/path|unixsec|nsec|<source file>", in table order.
function(kova_embed_table target)
  cmake_parse_arguments(A "" "NAMESPACE;ACCESSOR" "ENTRIES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table)
  add_custom_command(OUTPUT ${out}.cpp
    COMMAND kova_embedgen table ${out} ${A_NAMESPACE} ${A_ACCESSOR} ${A_ENTRIES}
    DEPENDS kova_embedgen ${A_DEPENDS}
    COMMENT "Embedding file table ${A_NAMESPACE}::${A_ACCESSOR}"
    VERBATIM)
  kova_library(${target} SOURCES ${out}.cpp PUBLIC_DEPS kova_platform_embedfs)
endfunction()
