# Run by qta_embed at build time: writes NAME's table of files below ROOT.
file(GLOB_RECURSE files ${ROOT}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f ${files})
  file(RELATIVE_PATH rel ${ROOT} ${f})
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "alignas(16) const unsigned char f${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT_CPP}.tmp "// Generated from ${NAME}'s files; do not edit.
#include \"embed/${NAME}.h\"

namespace {
${body}
const base::EmbeddedFile files[] = {
${table}    {\"\", {}},
};
}  // namespace

namespace embedded {
const base::EmbeddedFS& ${NAME}() {
  static const base::EmbeddedFS fs(std::span<const base::EmbeddedFile>(files, ${i}));
  return fs;
}
}  // namespace embedded
")
file(WRITE ${OUT_H}.tmp "// Generated; do not edit.
#pragma once
#include \"base/embed.h\"

namespace embedded {
const base::EmbeddedFS& ${NAME}();
}  // namespace embedded
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT_CPP}.tmp ${OUT_CPP})
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT_H}.tmp ${OUT_H})
file(REMOVE ${OUT_CPP}.tmp ${OUT_H}.tmp)
