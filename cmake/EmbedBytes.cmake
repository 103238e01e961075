# Writes a C++ source that defines `std::span<const std::uint8_t> <FUNCTION>()` over the bytes of
# INPUT. Run as a script: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=ns::name -P EmbedBytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(ns "${CMAKE_MATCH_1}")
set(fn "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <cstdint>\n#include <span>\nnamespace ${ns} {\nnamespace { const std::uint8_t kData[] = {\n${body}}; }\nstd::span<const std::uint8_t> ${fn}() { return kData; }\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
