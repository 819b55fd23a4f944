# Writes a C++ file with the page's files as byte arrays: cmake -DPAGE_DIR=... -DOUT=... -P.
# The eleven files the page serves must all be there. The served policy is taken from
# index.html's own <meta> policy, so the page and its header cannot disagree.
set(keys index.html app.js style.css
  fonts/archivo-500.woff2 fonts/archivo-600.woff2 fonts/archivo-700.woff2 fonts/archivo-800.woff2
  fonts/ibm-plex-mono-400.woff2 fonts/ibm-plex-mono-500.woff2 fonts/ibm-plex-mono-600.woff2
  fonts/LICENSE.txt)
list(SORT keys)

file(READ "${PAGE_DIR}/index.html" index)
string(REGEX MATCHALL "http-equiv=\"Content-Security-Policy\"" markers "${index}")
list(LENGTH markers marker_count)
if(NOT marker_count EQUAL 1 OR NOT index MATCHES "http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\"")
  message(FATAL_ERROR "${PAGE_DIR}/index.html must declare its content security policy once in a <meta> element")
endif()
set(policy "${CMAKE_MATCH_1}")
string(REPLACE "\\" "\\\\" policy "${policy}")

set(body "// Generated from gui/page by embed_assets.cmake; do not edit.\n#include \"gui/app/assets.hpp\"\n\nnamespace lk::gui::detail {\nnamespace {\n")
set(table "")
set(n 0)
foreach(key IN LISTS keys)
  if(NOT EXISTS "${PAGE_DIR}/${key}")
    message(FATAL_ERROR "the page file ${PAGE_DIR}/${key} is missing")
  endif()
  file(READ "${PAGE_DIR}/${key}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char a${n}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND table "    {\"/${key}\", {a${n}, ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nextern const Asset kPageAssets[];\nextern const std::size_t kPageAssetCount;\nextern const char kPagePolicy[];\n")
string(APPEND body "const Asset kPageAssets[] = {\n${table}};\nconst std::size_t kPageAssetCount = ${n};\n")
string(APPEND body "const char kPagePolicy[] = \"${policy}\";\n")
string(APPEND body "}  // namespace lk::gui::detail\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
