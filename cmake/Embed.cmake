# qta_embed(<name> <root-folder>)
#
# Builds every file below <root-folder> into the static library
# qta_embed_<name>. Code reads them through the generated header
# "embed/<name>.h":  const base::EmbeddedFS& embedded::<name>();
# Paths are relative to the root folder, with "/" separators ("fonts/a.woff2").
set(QTA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(qta_embed name root)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${root}/*)
  list(SORT files)
  set(gen ${CMAKE_BINARY_DIR}/generated/embed)
  set(out_cpp ${gen}/${name}.cpp)
  set(out_h ${gen}/${name}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DROOT=${root} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h}
            -P ${QTA_EMBED_SCRIPT}
    DEPENDS ${files} ${QTA_EMBED_SCRIPT}
    COMMENT "Embedding ${root}"
    VERBATIM)
  add_library(qta_embed_${name} STATIC ${out_cpp})
  target_include_directories(qta_embed_${name} PUBLIC ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(qta_embed_${name} PUBLIC qta_base)
endfunction()
