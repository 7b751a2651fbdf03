# Writes OUT, a C++ source defining the bytes of the file IN as the array SYMBOL and its size as
# SYMBOL_size, both in namespace trov::embedded:
#   cmake -DIN=picture.png -DOUT=picture.cpp -DSYMBOL=picture -P embed_bytes.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name ${IN} NAME)
file(WRITE ${OUT} "// Generated from ${name}; do not edit.\n#include <cstddef>\n\nnamespace trov::embedded {\n\n"
                  "extern const unsigned char ${SYMBOL}[] = {\n    ${bytes}\n};\n"
                  "extern const std::size_t ${SYMBOL}_size = sizeof ${SYMBOL};\n\n}  // namespace trov::embedded\n")
