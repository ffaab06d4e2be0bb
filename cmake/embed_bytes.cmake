# cmake -DINPUT=FILE -DOUTPUT=SOURCE -DNAME=SYMBOL -DHEADER=HEADER -P embed_bytes.cmake
# Writes a C++ source that defines the bytes of FILE as
# `extern const uint8_t SYMBOL[]` (with SYMBOL_BYTES, its size), declared
# in HEADER: a build step, for programs that carry a file compiled in.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " list "${list}")
file(WRITE ${OUTPUT} "// Made by the build from ${INPUT}: do not edit.\n"
                     "#include \"${HEADER}\"\n\n"
                     "const uint8_t ${NAME}[${bytes}] = {\n    ${list}\n};\n"
                     "const size_t ${NAME}_BYTES = ${bytes};\n")
