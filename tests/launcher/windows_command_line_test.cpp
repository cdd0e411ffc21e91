// The Windows command-line quoting, checked natively: exact strings for the
// rules that matter, and a round trip through the C runtime's parsing rules
// for every row.

#include "windows_command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/// The Microsoft C runtime's reading of the arguments after the program
/// name (post-2008 rules, which CommandLineToArgvW shares for these cases).
std::vector<std::u16string> parseArguments(const std::u16string& line) {
  std::vector<std::u16string> arguments;
  // Searching from index 1 skips the opening quote, so the line must begin with a quoted name. In
  // "python" with its quotes the closing one is at 7, and reading starts at 8.
  std::size_t position = line.find(u'"', 1) + 1;  // past the quoted program name
  for (;;) {
    while (position < line.size() && (line[position] == u' ' || line[position] == u'\t')) ++position;
    // Checked after the blanks, so trailing ones add no argument, while a pair of quotes still
    // yields an empty one.
    if (position >= line.size()) return arguments;
    std::u16string argument;
    bool in_quotes = false;
    while (position < line.size() && (in_quotes || (line[position] != u' ' && line[position] != u'\t'))) {
      // Counted before anything is appended, because their meaning depends on whether a quote
      // follows.
      std::size_t backslashes = 0;
      while (position < line.size() && line[position] == u'\\') ++backslashes, ++position;
      if (position < line.size() && line[position] == u'"') {
        // Before a quote, each pair stands for one backslash, and an odd one left over makes the
        // quote literal. Three and a quote give one backslash and a quote.
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument += u'"';
        } else {
          // An unescaped quote only switches the mode; it is not part of the argument.
          in_quotes = !in_quotes;
        }
        ++position;
      } else {
        argument.append(backslashes, u'\\');
        if (position < line.size() && (in_quotes || (line[position] != u' ' && line[position] != u'\t'))) {
          argument += line[position++];
        }
      }
    }
    arguments.push_back(argument);
  }
}

struct QuotingCase {
  std::u16string argument;
  std::u16string quoted;
};

const QuotingCase quoting_cases[] = {
    {u"plain", u"plain"},
    {u"", u"\"\""},
    {u"two words", u"\"two words\""},
    {u"tab\there", u"\"tab\there\""},
    {u"line\nbreak", u"\"line\nbreak\""},
    {u"a\"b", u"a\\\"b"},
    {u"\"quoted\"", u"\\\"quoted\\\""},
    {u"a\\b", u"a\\b"},
    {u"a\\\\b", u"a\\\\b"},
    {u"dir\\", u"dir\\"},
    {u"my dir\\", u"\"my dir\\\\\""},
    {u"my dir\\\\", u"\"my dir\\\\\\\\\""},
    {u"C:\\", u"C:\\"},
    {u"a\\\"b", u"a\\\\\\\"b"},
    {u"a\\\\\"b", u"a\\\\\\\\\\\"b"},
    {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
    {u"a&b|c^d%PATH%!x!<in>out", u"a&b|c^d%PATH%!x!<in>out"},
    {u"\u00e9 \u65e5\u672c\u8a9e \U0001F3B5.wav", u"\"\u00e9 \u65e5\u672c\u8a9e \U0001F3B5.wav\""},
};

TEST(WindowsCommandLine, QuotesEachArgumentByTheRules) {
  for (const QuotingCase& row : quoting_cases) {
    const std::vector<std::u16string> arguments{u"C:\\Program Files\\python.exe", row.argument};
    const std::u16string line = windowsCommandLine(arguments);
    EXPECT_EQ(line, u"\"C:\\Program Files\\python.exe\" " + row.quoted);
    EXPECT_EQ(parseArguments(line), std::vector<std::u16string>{row.argument});
  }
}

// With all rows in one line, a quote left open or a missing separator would merge or split
// neighbouring arguments, which the single-argument test can't show.
TEST(WindowsCommandLine, KeepsEveryArgumentApartInOneLine) {
  std::vector<std::u16string> arguments{u"python"};
  for (const QuotingCase& row : quoting_cases) arguments.push_back(row.argument);
  const std::u16string line = windowsCommandLine(arguments);
  // With a start of 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(line.rfind(u"\"python\" ", 0), 0u);
  EXPECT_EQ(parseArguments(line), std::vector<std::u16string>(arguments.begin() + 1, arguments.end()));
}

// The name is quoted even without a blank, unlike the plain row above, and no space trails it.
TEST(WindowsCommandLine, ProgramNameAloneIsQuoted) {
  const std::vector<std::u16string> arguments{u"python"};
  EXPECT_EQ(windowsCommandLine(arguments), u"\"python\"");
}

}  // namespace
