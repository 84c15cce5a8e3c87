# Writes OUTPUT, a C++ source holding the phone remote's files (SOURCE_DIR: index.html, style.css,
# js/*.js) as byte arrays with the path and type each is served under (see remote_page.cpp).
# Run by the build whenever one of the files changes; the output is rewritten only when it differs.
file(GLOB scripts RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/js/*.js)
list(SORT scripts)
set(files index.html style.css ${scripts})

set(arrays "")
set(entries "")
set(index 0)
foreach(file ${files})
  file(READ ${SOURCE_DIR}/${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file${index}[] = {${bytes}};\n")
  if(file STREQUAL "index.html")
    set(path "/remote")
    set(type "text/html; charset=utf-8")
  elseif(file MATCHES "\\.css$")
    set(path "/remote/${file}")
    set(type "text/css; charset=utf-8")
  else()
    set(path "/remote/${file}")
    set(type "text/javascript; charset=utf-8")
  endif()
  string(APPEND entries "    {\"${path}\", \"${type}\", {reinterpret_cast<const char*>(file${index}), sizeof file${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.new "// Generated from relay/remote/ by relay/remote/embed.cmake at build time.
#include \"relay/remote_page.h\"

namespace cuevane::relay {
namespace {
${arrays}}  // namespace

const RemoteFile kRemoteFiles[] = {
${entries}};
const std::size_t kRemoteFileCount = ${index};

}  // namespace cuevane::relay
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
