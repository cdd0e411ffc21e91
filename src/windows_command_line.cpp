#include "windows_command_line.h"

namespace {

constexpr char16_t quote = u'"';
constexpr char16_t backslash = u'\\';

/// Characters at which a parser may end an argument. The C runtime splits on
/// blank and tab only; quoting on newline and vertical tab too costs nothing
/// and keeps other parsers from splitting there.
constexpr char16_t separators[] = u" \t\n\v";

bool needsQuotes(const std::u16string& argument) {
  return argument.empty() || argument.find_first_of(separators) != std::u16string::npos;
}

/// The rules the parsers apply, and how each is met:
/// - An empty argument, or one holding a separator, is wrapped in quotes.
/// - Backslashes are literal unless a quote follows them: 2n backslashes
///   and a quote read as n backslashes and the quote's usual meaning;
///   2n+1 backslashes and a quote read as n backslashes and a literal quote.
/// - So a quote in the argument is written as \" after doubling the run of
///   backslashes before it, and a run of backslashes at the end of a quoted
///   argument is doubled so that the closing quote stays a closing quote.
/// - All other characters, `&|^%<>!` included, mean nothing to these parsers
///   and are copied as they are.
void appendArgument(std::u16string& line, const std::u16string& argument) {
  const bool quoted = needsQuotes(argument);
  if (quoted) line += quote;
  std::size_t backslash_run = 0;
  for (const char16_t character : argument) {
    if (character == backslash) {
      ++backslash_run;
    } else {
      if (character == quote) line.append(backslash_run + 1, backslash);
      backslash_run = 0;
    }
    line += character;
  }
  if (quoted) {
    line.append(backslash_run, backslash);
    line += quote;
  }
}

}  // namespace

std::u16string windowsCommandLine(std::span<const std::u16string> arguments) {
  std::u16string line;
  if (arguments.empty()) return line;
  line += quote;
  line += arguments.front();
  line += quote;
  for (const std::u16string& argument : arguments.subspan(1)) {
    line += u' ';
    appendArgument(line, argument);
  }
  return line;
}
