// Crash hooks: an exception that escapes the process or a thread body is written to tavrin.crash at CRITICAL with
// its type name and frame list, never with its message (it may hold user data or secrets). Every thread of the
// system runs its body through run_guarded (or starts it with start_thread), so no exception crosses a thread's
// entry point and the thread ends cleanly.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <typeinfo>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvia::runtime_logging {

struct Frame {
  std::string file;  // base name, no folder
  int line = 0;
  std::string function;
};

// The frames of the calling thread with source positions, outermost first (frames without debug
// information are left out).
std::vector<Frame> current_frames();

// One line per frame, "  file:line in function", joined by line breaks; "<no traceback>" when empty.
std::string format_frames(const std::vector<Frame>& frames);

// The readable name of the exception being handled (inside a catch block), e.g. "std::runtime_error".
std::string current_exception_type_name();

// Readable (demangled) names of C++ types, for lines that name an exception's type.
std::string demangle_name(const char* mangled_name);
std::string type_name(const std::type_info& type);

// Installs the process hook: std::terminate with an uncaught exception writes "Unhandled process exception
// type=..." with the frames of the throw, drains the runtime log, then aborts as before.
void install_crash_hooks();

// Names the calling thread (cut to the system's 15 bytes) when a name is given, runs body, and turns an escaping
// exception into the "Unhandled thread exception type=..." crash line; returns normally either way. Only a
// thread cancellation (forced unwinding) passes through, as it must.
void run_guarded(std::string_view thread_name, const std::function<void()>& body);

// A named thread whose body runs through run_guarded.
std::thread start_thread(std::string name, std::function<void()> body);

// Sets the OS name of the calling thread, cut to 15 bytes without splitting a character.
void set_current_thread_name(std::string_view name);

}  // namespace quorvia::runtime_logging
