/*
 * Reads whole output files back as bytes for the launch harness.
 */
#include "harness.h"

#include <fstream>
#include <sstream>

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  if (file) bytes << file.rdbuf();
  return bytes.str();
}
