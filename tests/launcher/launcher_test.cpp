// End-to-end behaviour of trackbeats with the stand-in tracker, on every
// platform (under Wine for the Windows build).

#include "launcher_fixture.h"

#include <algorithm>

namespace {

constexpr int status_usage = 2;
// The status shells use for a command that was not found.
constexpr int status_cannot_start = 127;
constexpr std::size_t long_path_length = 2000;

// Builds a path of exactly long_path_length bytes out of short folder names, so that the total is
// long while each component stays short.
std::string longPath() {
  std::string path;
  while (path.size() < long_path_length) path += "folder " + std::to_string(path.size()) + "/";
  // The loop ends at 2000 bytes or more, so this only ever cuts, to 1996; the four bytes of ".wav"
  // then bring the total to 2000.
  path.resize(long_path_length - 4);
  return path + ".wav";
}

// One row of the table: name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores, while text is the UTF-8 argument under test.
struct ArgumentCase {
  const char* name;
  std::string text;
};

/// Texts a path may hold that a shell, cmd.exe or the Windows argument
/// quoting could split, join, change or run.
const ArgumentCase argument_cases[] = {
    {"plain", "song.wav"},
    {"blanks", "my song  two.wav"},
    {"tab", "a\tb.wav"},
    {"empty", ""},
    {"option_o", "-o"},
    {"option_help", "--help"},
    {"dash", "-"},
    {"quote_inside", "a\"b"},
    {"quoted", "\"quoted\""},
    {"backslash", "a\\b"},
    {"two_backslashes", "a\\\\b"},
    {"trailing_backslash", "dir\\"},
    {"trailing_two_backslashes", "dir\\\\"},
    {"trailing_backslash_with_blank", "my dir\\"},
    {"backslash_quote", "a\\\"b"},
    {"two_backslashes_quote", "a\\\\\"b"},
    {"ampersand", "a&b"},
    {"pipe", "a|b"},
    {"caret", "a^b"},
    {"percent_variable", "%PATH%"},
    {"delayed_expansion", "!x!"},
    {"redirect_in", "<in"},
    {"redirect_out", ">out"},
    {"semicolon", "a;b"},
    {"command_substitution", "$(touch x)"},
    {"backticks", "`touch y`"},
    {"newline", "line\nbreak.wav"},
    {"accented", "\xc3\xa9.wav"},
    {"japanese", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.flac"},
    {"outside_bmp", "\xf0\x9f\x8e\xb5.wav"},
    {"long", longPath()},
    {"padded", "  padded  "},
    {"relative", "../music/song.wav"},
};

class ArgumentTest : public LauncherTest, public testing::WithParamInterface<ArgumentCase> {
 protected:
  /// Runs trackbeats on the two paths and checks that exactly one tracker
  /// ran, with exactly the six elements, and that nothing else happened in
  /// the working directory.
  void expectPassedExactly(const std::string& music, const std::string& save_file) {
    // Keeps the count of one below valid even if a test calls this helper more than once.
    clearRuns();
    const Outcome outcome = runLauncher(launchWith({music, save_file}));
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    const std::vector<stand_in::Run> started = runs();
    // A fatal check, because the lines below index the first run.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].argv, trackerArguments(music, save_file));
    // Filled on Windows only. It checks the raw command line under a second parser, since the C
    // runtime and CommandLineToArgvW may split the same quoting differently.
    if (!started[0].parsed_argv.empty()) {
      EXPECT_EQ(started[0].parsed_argv, trackerArguments(music, save_file)) << "CommandLineToArgvW";
    }
    EXPECT_TRUE(entriesOf(work).empty());
  }
};

TEST_P(ArgumentTest, ReachesTrackerAsAudioPath) { expectPassedExactly(GetParam().text, "beats.txt"); }

// The same table in the other position, where the text follows the tracker's own -o; the case
// "option_o" thus yields two -o elements in a row.
TEST_P(ArgumentTest, ReachesTrackerAsOutputPath) { expectPassedExactly("song.wav", GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, ArgumentTest, testing::ValuesIn(argument_cases),
                         [](const testing::TestParamInfo<ArgumentCase>& row) { return row.param.name; });

TEST_F(LauncherTest, MissingArgumentStartsNothing) {
  // The last two rows show that neither an option-like text nor an empty one makes up for the
  // absent second argument.
  const std::vector<std::vector<std::string>> too_few = {{}, {"song.wav"}, {"-o"}, {""}};
  for (const auto& arguments : too_few) {
    SCOPED_TRACE(arguments.size());
    const Outcome outcome = runLauncher(launchWith(arguments));
    EXPECT_EQ(outcome.exit_status, status_usage);
    EXPECT_EQ(outcome.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(outcome.err.rfind("usage: trackbeats AUDIO OUTPUT", 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  }
  // All the launches share one record file, so a single check after the loop covers every one of
  // them.
  EXPECT_TRUE(runs().empty());
}

TEST_F(LauncherTest, ExtraArgumentsAreIgnored) {
  const Outcome outcome = runLauncher(launchWith({"song.wav", "beats.txt", "extra", "-o", "more"}));
  EXPECT_EQ(outcome.exit_status, 0);
  // Exact equality also shows that the launcher adds no warning of its own about the surplus
  // arguments.
  EXPECT_EQ(outcome.err, stand_in::stderr_bytes);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].argv, trackerArguments("song.wav", "beats.txt"));
}

TEST_F(LauncherTest, EndsWithTrackerExitStatus) {
  // 255 is the largest status a POSIX parent can see from a normal exit, which makes it the upper
  // edge here.
  for (const int status : {0, 1, 42, 255}) {
    SCOPED_TRACE(status);
    Launch launch = launchWith({"song.wav", "beats.txt"});
    setVariable(launch, stand_in::exit_variable, std::to_string(status));
    const Outcome outcome = runLauncher(launch);
    EXPECT_EQ(outcome.exit_status, status);
    // Tells a launcher that exited with the status from one that was itself ended by a signal.
    EXPECT_EQ(outcome.signal, 0);
  }
}

TEST_F(LauncherTest, MissingPythonIsReportedInOneLine) {
  const std::filesystem::path empty = root / "empty";
  std::filesystem::create_directory(empty);
  Launch launch = launchWith({"song.wav", "beats.txt"});
  setVariable(launch, "PATH", utf8(empty));
  const Outcome outcome = runLauncher(launch);
  EXPECT_EQ(outcome.exit_status, status_cannot_start);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err.rfind("trackbeats: cannot start python: ", 0), 0u) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_TRUE(runs().empty());
}

TEST_F(LauncherTest, StreamsPassByteForByte) {
  Launch launch = launchWith({"song.wav", "beats.txt"});
  static constexpr char input[] = "in\r\n\x00\xff no final newline";
  // The explicit length keeps the embedded NUL and drops only the literal's terminator. Built from
  // the pointer alone, the string would end after the four bytes "in\r\n".
  launch.stdin_bytes = std::string(input, sizeof input - 1);
  setVariable(launch, stand_in::read_stdin_variable, "1");
  const Outcome outcome = runLauncher(launch);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, stand_in::stdout_bytes);
  EXPECT_EQ(outcome.err, stand_in::stderr_bytes);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].stdin_bytes, launch.stdin_bytes);
}

TEST_F(LauncherTest, InheritsWorkingDirectoryAndEnvironment) {
  const Outcome outcome = runLauncher(launchWith({"song.wav", "beats.txt"}));
  EXPECT_EQ(outcome.exit_status, 0);
  ASSERT_EQ(runs().size(), 1u);
  const stand_in::Run run = runs()[0];
  // Compares the folders themselves, since the same one may be spelled differently, for example
  // through a symbolic link in the temporary path.
  EXPECT_TRUE(std::filesystem::equivalent(fromUtf8(run.working_directory), work)) << run.working_directory;
  // Separates a variable that never arrived from one that arrived empty.
  EXPECT_TRUE(run.has_probe);
  EXPECT_EQ(run.probe, probe_value);
}

}  // namespace
