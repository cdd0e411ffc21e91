#include "stand_in_protocol.h"

#include <stdexcept>

namespace stand_in {

// For the key "arg" and the value "a b" this appends "arg 3\na b\n". The length counts bytes, not
// characters.
void appendField(std::string& record, std::string_view key, std::string_view value) {
  record.append(key);
  record += ' ';
  record += std::to_string(value.size());
  record += '\n';
  record.append(value);
  record += '\n';
}

namespace {

void addField(std::vector<Run>& runs, std::string_view key, std::string value) {
  // A "run" field only opens a new Run; its value is ignored.
  if (key == field::run) {
    runs.emplace_back();
    return;
  }
  if (runs.empty()) throw std::runtime_error("record: field before the first run");
  Run& run = runs.back();
  if (key == field::argument) {
    run.argv.push_back(std::move(value));
  } else if (key == field::parsed_argument) {
    run.parsed_argv.push_back(std::move(value));
    run.has_parsed_argv = true;
  } else if (key == field::working_directory) {
    run.working_directory = std::move(value);
  } else if (key == field::probe) {
    run.probe = std::move(value);
    run.has_probe = true;
  } else if (key == field::stdin_bytes) {
    run.stdin_bytes = std::move(value);
  } else if (key == field::process_id) {
    run.process_id = std::move(value);
  } else if (key == field::signal) {
    // Repeated signals are kept as separate entries, which lets a test notice one that was
    // delivered twice.
    run.signals.push_back(std::stoi(value));
  } else {
    throw std::runtime_error("record: unknown field " + std::string(key));
  }
}

}  // namespace

std::vector<Run> parseRuns(std::string_view text) {
  std::vector<Run> runs;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::size_t end_of_header = text.find('\n');
    // A blank after the first newline belongs to a value or a later field, so this header has no
    // length of its own.
    if (blank == std::string_view::npos || end_of_header == std::string_view::npos || blank > end_of_header) {
      throw std::runtime_error("record: malformed field header");
    }
    const std::string_view key = text.substr(0, blank);
    const std::size_t length = std::stoul(std::string(text.substr(blank + 1, end_of_header - blank - 1)));
    const std::size_t value_start = end_of_header + 1;
    // The extra 1 is the newline after the value. For "arg 3\na b\n", value_start is 6 and 6 + 3 +
    // 1 equals the size of 10, so the field is complete; one byte fewer would throw.
    if (value_start + length + 1 > text.size()) throw std::runtime_error("record: truncated field");
    addField(runs, key, std::string(text.substr(value_start, length)));
    text.remove_prefix(value_start + length + 1);
  }
  return runs;
}

}  // namespace stand_in
