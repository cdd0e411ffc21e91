# Writes OUTPUT, a C++ source defining beatcore::trained_weights, the float
# values of INPUT (a weights file: the magic "BEATNET2", then little-endian
# float32 values, network.cpp) in its order. The source checks their count
# against the network's shapes (network_weights.h), so weights that do not
# fit fail the build, not an analysis.
#   cmake -DINPUT=beat_network.weights -DOUTPUT=file.cpp -P network_weights.cmake
set(magic_hex 424541544e455432)  # "BEATNET2"
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
string(SUBSTRING "${hex}" 0 16 head)
if(NOT head STREQUAL magic_hex)
  message(FATAL_ERROR "${INPUT}: not a beat network weights file (it must start with BEATNET2)")
endif()
math(EXPR remainder "(${hex_length} - 16) % 8")
if(hex_length EQUAL 16 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no whole number of float32 values after the magic")
endif()
string(SUBSTRING "${hex}" 16 -1 values)
# Each value's four bytes, least significant first, as its bit pattern.
string(REGEX REPLACE "(..)(..)(..)(..)" "v(0x\\4\\3\\2\\1u)," values "${values}")
string(REGEX REPLACE "(v\\(0x........u\\),v\\(0x........u\\),v\\(0x........u\\),v\\(0x........u\\),v\\(0x........u\\),v\\(0x........u\\),v\\(0x........u\\),v\\(0x........u\\),)" "\\1\n" values "${values}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT} by network_weights.cmake: do not edit.\n"
  "#include <bit>\n#include <cstdint>\n#include <iterator>\n\n#include \"network_weights.h\"\n\n"
  "namespace beatcore {\nnamespace {\n"
  "constexpr float v(std::uint32_t bits) { return std::bit_cast<float>(bits); }\n}  // namespace\n\n"
  "const float trained_weights[] = {\n${values}};\n\n"
  "static_assert(std::size(trained_weights) == network_weight_count,\n"
  "              \"beat_network.weights does not fit the network's shapes (network_layers.h)\");\n"
  "}  // namespace beatcore\n")
