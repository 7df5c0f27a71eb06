#include "app/runtime_logging/crash_hooks.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <typeinfo>
#include <utility>

#include "app/common/process.h"
#include "app/common/text.h"
#include "app/runtime_logging/logger.h"
#include "app/runtime_logging/runtime_logging.h"

// C++ exceptions carry no traceback. The frames are taken with libbacktrace (GCC's DWARF reader) where the crash
// is noticed: for the process hook that is std::terminate, which GCC calls before unwinding an uncaught
// exception, so the frames are those of the throw; for the thread hook it is the catch in run_guarded, so the
// frames show where the thread was started and guarded.

namespace quorvia::runtime_logging {

namespace {

constexpr const char* kThisFile = "crash_hooks.cc";

backtrace_state* symbol_state() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

int collect_frame(void* data, uintptr_t /*pc*/, const char* filename, int lineno, const char* function) {
  if (filename == nullptr) return 0;  // no debug information: nothing a reader could look up
  auto* frames = static_cast<std::vector<Frame>*>(data);
  frames->push_back(Frame{std::filesystem::path(filename).filename().string(), lineno, demangle_name(function)});
  return 0;
}

// The hooks' own frames say nothing about the crash.
bool is_hook_frame(const Frame& frame) {
  if (frame.file != kThisFile) return false;
  for (const char* helper : {"current_frames", "write_crash_record", "terminate_hook"}) {
    if (frame.function.find(helper) != std::string::npos) return true;
  }
  return false;
}

void write_crash_record(const char* what, const std::string& type_name) {
  Logger("tavrin.crash").critical(std::string(what) + " type=" + type_name + "\n" + format_frames(current_frames()));
}

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
std::atomic<bool> g_terminating{false};

void terminate_hook() {
  if (!g_terminating.exchange(true) && std::current_exception() != nullptr) {
    try {
      write_crash_record("Unhandled process exception", current_exception_type_name());
      shutdown_runtime_logging();  // the process ends next: the crash line must reach the file first
    } catch (...) {
    }
  }
  std::terminate_handler previous = g_previous_terminate.load();
  if (previous != nullptr) previous();
  std::abort();
}

}  // namespace

std::string demangle_name(const char* name) {
  if (name == nullptr) return "<unknown>";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  if (status == 0 && readable != nullptr) return readable.get();
  return name;
}

std::string type_name(const std::type_info& type) { return demangle_name(type.name()); }

std::vector<Frame> current_frames() {
  std::vector<Frame> frames;  // innermost first, as the unwinder walks
  if (backtrace_state* state = symbol_state()) {
    backtrace_full(
        state, 0, collect_frame, [](void*, const char*, int) {}, &frames);
  }
  auto first_kept = std::find_if_not(frames.begin(), frames.end(), is_hook_frame);
  frames.erase(frames.begin(), first_kept);
  std::reverse(frames.begin(), frames.end());
  return frames;
}

std::string format_frames(const std::vector<Frame>& frames) {
  if (frames.empty()) return "<no traceback>";
  std::string out;
  for (const Frame& frame : frames) {
    if (!out.empty()) out += '\n';
    out += "  " + frame.file + ":" + std::to_string(frame.line) + " in " + frame.function;
  }
  return out;
}

std::string current_exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type == nullptr ? "<unknown>" : demangle_name(type->name());
}

void install_crash_hooks() {
  std::terminate_handler previous = std::set_terminate(terminate_hook);
  if (previous != terminate_hook) g_previous_terminate.store(previous);
}

void run_guarded(std::string_view thread_name, const std::function<void()>& body) {
  if (!thread_name.empty()) set_current_thread_name(thread_name);
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    try {
      write_crash_record("Unhandled thread exception", current_exception_type_name());
    } catch (...) {
    }
  }
}

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] { run_guarded(name, body); });
}

namespace {
// The reaper threads of detached programs start guarded like every other thread.
const bool kThreadStarterInstalled = (process::set_thread_starter(&start_thread), true);
}  // namespace

void set_current_thread_name(std::string_view name) {
#if defined(__linux__)
  std::string cut = text::head_bytes(name, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace quorvia::runtime_logging
