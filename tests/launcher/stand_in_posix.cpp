// The stand-in tracker on POSIX, with the signal behaviour the launcher's
// signal tests need.

#include "stand_in.h"
#include "stand_in_protocol.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using std::chrono::milliseconds;

constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int max_signals_counted = 16;
/// How long to wait for a signal before giving up.
constexpr int default_signal_wait_ms = 20'000;
/// After the first signal, how long to wait for a duplicate to show.
constexpr milliseconds duplicate_grace{300};
constexpr milliseconds poll_interval{5};

volatile std::sig_atomic_t signals_received[max_signals_counted];
volatile std::sig_atomic_t signal_count = 0;

extern "C" void countSignal(int signal_number) {
  const std::sig_atomic_t index = signal_count;
  if (index < max_signals_counted) {
    signals_received[index] = signal_number;
    signal_count = index + 1;
  }
}

void countStoppingSignals() {
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : stopping_signals) sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void endBySignal(int signal_number) {
  // No core file for SIGQUIT in the test's folders.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  std::_Exit(EXIT_FAILURE);  // not reached
}

[[noreturn]] void awaitSignalThenEnd() {
  const auto give_up = std::chrono::steady_clock::now() + milliseconds(stand_in::askedMilliseconds(default_signal_wait_ms));
  while (signal_count == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(poll_interval);
  if (signal_count == 0) std::_Exit(stand_in::askedExitStatus());
  std::this_thread::sleep_for(duplicate_grace);
  std::string fields;
  for (int index = 0; index < signal_count; ++index) {
    stand_in::appendField(fields, stand_in::field::signal, std::to_string(signals_received[index]));
  }
  stand_in::appendToRecord(fields);
  endBySignal(signals_received[0]);
}

}  // namespace

std::optional<std::string> stand_in::environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int main(int argc, char* argv[]) {
  const bool await_signal = stand_in::environmentValue(stand_in::await_signal_variable).has_value();
  // Handlers first: the test sends its signal as soon as the record shows.
  if (await_signal) countStoppingSignals();

  stand_in::Received received;
  received.argv.assign(argv, argv + argc);
  received.working_directory = std::filesystem::current_path().string();
  received.process_id = std::to_string(getpid());
  stand_in::recordRunAndWrite(received);

  if (await_signal) awaitSignalThenEnd();
  if (const auto signal_number = stand_in::environmentValue(stand_in::signal_variable)) {
    endBySignal(std::stoi(*signal_number));
  }
  std::this_thread::sleep_for(milliseconds(stand_in::askedMilliseconds(0)));
  return stand_in::askedExitStatus();
}
