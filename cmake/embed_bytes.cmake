# Writes a C++ source that holds a file's bytes as an array.
#   cmake -DINPUT=file -DOUTPUT=out.cpp -DSYMBOL=name -P embed_bytes.cmake
# The function `name()` in namespace purgant returns the bytes as a span.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the one long line every 16 bytes to keep compilers and editors happy.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <cstddef>\n#include <cstdint>\n#include <span>\n\n"
"namespace purgant {\nnamespace {\nconst std::uint8_t kBytes[${byte_count} + 1] = {\n${bytes}\n0};\n}  // namespace\n\n"
"std::span<const std::uint8_t> ${SYMBOL}() { return {kBytes, ${byte_count}}; }\n\n}  // namespace purgant\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
