// Child processes: start with arguments, collect or discard output, wait, kill at a context's end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace lorn {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;  // without the program name
  // Standard output and error both into one buffer in the order written; else the null device.
  bool captureOutput = false;
  // With captureOutput: false leaves standard error out of the buffer (to the null device), for
  // programs whose answer is their standard output and whose warnings would spoil it.
  bool captureErrors = true;
  // With captureOutput: when nonzero, only the first and the last outputKeep bytes are kept, with
  // "\n[... N bytes left out ...]\n" between them when there were more. The middle is read and
  // dropped as it comes: memory stays bounded however long the child writes, and it never blocks
  // on a full pipe. 0 keeps everything.
  std::size_t outputKeep = 0;
  // For programs that start helpers of their own: a forced kill then ends the whole group.
  bool ownProcessGroup = false;
  // How long to keep reading output after the child exited; a helper that inherited the pipe
  // could otherwise hold the collection open forever.
  std::chrono::milliseconds outputGrace{500};
};

class Process {
 public:
  // Starts the program; standard input is the null device, environment and working directory are
  // inherited. When ctx ends before the program has exited it is killed at once (SIGKILL).
  static Result<std::unique_ptr<Process>> start(const Context& ctx, ProcessOptions options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  // Waits for the exit and for the output; "exit status N" or "signal: <name>" unless it exited 0.
  // Call once.
  Result<void> wait();
  // The collected output; complete after wait().
  std::string output() const;

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::chrono::milliseconds grace_{500};
};

// Starts, waits and returns the result of wait().
Result<void> runProcess(const Context& ctx, ProcessOptions options, std::string* output = nullptr);

// "exit status N" / "signal: killed" for a wait status, empty for a clean exit.
std::string exitStatusText(int waitStatus);

}  // namespace lorn
