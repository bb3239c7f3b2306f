# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P embed_file.cmake
# Writes a C++ source that holds INPUT's bytes as `const unsigned char SYMBOL[]` and its length
# as `SYMBOL##Size`, in namespace kestrova.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
# 24 bytes to a line.
set(bytes "")
set(pos 0)
while(pos LESS hexlen)
  string(SUBSTRING "${hex}" ${pos} 48 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND bytes "    ${chunk}\n")
  math(EXPR pos "${pos} + 48")
endwhile()
get_filename_component(name "${INPUT}" NAME)
set(text "// Generated from ${name} at build time; do not edit.\n#include <cstddef>\n\nnamespace kestrova {\n\n")
if(size EQUAL 0)
  # A zero-length array is not C++; one unused byte keeps the symbol.
  string(APPEND text "extern const unsigned char ${SYMBOL}[1] = {0};\n")
else()
  string(APPEND text "extern const unsigned char ${SYMBOL}[${size}] = {\n${bytes}};\n")
endif()
string(APPEND text "extern const std::size_t ${SYMBOL}Size = ${size};\n\n}  // namespace kestrova\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
