# Copyright 2026 The Tarkel receipt driver authors
# SPDX-License-Identifier: Apache-2.0
# Writes OUTPUT, a C++ file that holds the bytes of INPUT as the array NAME
# (with a NUL after them) and their count as NAME##Size, in NAMESPACE.
#
# Usage: cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=kName -DNAMESPACE=ns -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.new"
  "// Made by embed.cmake from ${INPUT}: do not edit.\n#include <cstddef>\n"
  "namespace ${NAMESPACE} {\nextern const char ${NAME}[];\nextern const size_t ${NAME}Size;\n"
  "const char ${NAME}[] = {\n${bytes}0};\nconst size_t ${NAME}Size = ${size};\n}\n")
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")
