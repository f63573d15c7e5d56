# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed_bytes.cmake
# Writes a C++ source defining tesmir_sealed_manifest_bytes / _size with the input's bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# 32 bytes a line, then each byte as 0xNN.
string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "extern \"C\" const unsigned char tesmir_sealed_manifest_bytes[] = {\n${hex}0x00};\n"
  "extern \"C\" const std::size_t tesmir_sealed_manifest_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
