#include "stand_in.h"

#include "stand_in_protocol.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace stand_in {

namespace {

std::string readAll(std::FILE* stream) {
  std::string bytes;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) bytes.append(buffer, count);
  return bytes;
}

void writeAll(std::FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  // Flushed at once because a process that ends by a signal or _Exit never flushes its stdio
  // buffers.
  std::fflush(stream);
}

// Only an unset variable gives the fallback; a value that does not start with a number makes
// std::stoi throw.
int numberFrom(const char* name, int fallback) {
  const std::optional<std::string> value = environmentValue(name);
  return value ? std::stoi(*value) : fallback;
}

}  // namespace

void appendToRecord(const std::string& fields) {
  const std::optional<std::string> record_path = environmentValue(record_variable);
  if (!record_path) return;
  // Going through u8string makes the path read as UTF-8 on Windows too, where a plain string would
  // be taken in the active code page.
  const std::u8string utf8_path(record_path->begin(), record_path->end());
  std::ofstream record(std::filesystem::path(utf8_path), std::ios::binary | std::ios::app);
  record << fields;
}

void recordRunAndWrite(const Received& received) {
  std::string fields;
  // Must come first: the parser opens a new Run at this field and rejects any field before it.
  appendField(fields, field::run, {});
  for (const std::string& argument : received.argv) appendField(fields, field::argument, argument);
  for (const std::string& argument : received.parsed_argv) {
    appendField(fields, field::parsed_argument, argument);
  }
  appendField(fields, field::working_directory, received.working_directory);
  if (const std::optional<std::string> probe = environmentValue(probe_variable)) {
    appendField(fields, field::probe, *probe);
  }
  // Reads until end of file, so the run is not recorded until the input has been closed.
  if (environmentValue(read_stdin_variable)) appendField(fields, field::stdin_bytes, readAll(stdin));
  appendField(fields, field::process_id, received.process_id);
  appendToRecord(fields);

  writeAll(stdout, stdout_bytes);
  writeAll(stderr, stderr_bytes);
}

int askedExitStatus() { return numberFrom(exit_variable, 0); }

int askedMilliseconds(int fallback) { return numberFrom(sleep_variable, fallback); }

}  // namespace stand_in
