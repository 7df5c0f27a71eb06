/*
 * Drives the shell through a scripted platform and checks the requests it leaves behind. Each test
 * sets the platform's script or error codes, runs the shell on the test's own thread with counting
 * callbacks, then compares the records. The server and browser-opener callbacks run on detached
 * threads, so the tests that get past setup wait for both before reading counters or letting the
 * callbacks' target go out of scope.
 */
#include "desktop_launcher/taskbar_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop_launcher/recording_platform.h"

namespace quorvia::desktop_launcher {
namespace taskbar_shell_test {

using namespace std::chrono_literals;
using Message = RecordingTaskbarPlatform::Message;

// Callback target that counts and records instead of serving or opening anything. The counters are
// atomic because detached threads raise them. The callbacks capture this object's address, so it
// has to outlive those threads' use of it.
struct Services {
  std::mutex mutex;
  std::atomic<int> serves{0};
  std::atomic<int> waits{0};
  std::vector<std::string> opened, said;

  ShellServices make() {
    ShellServices s;
    s.serve = [this] { ++serves; };
    s.open_browser_when_ready = [this](const std::string&) { ++waits; };
    s.open_browser = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(t);
    };
    s.say = [this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      said.push_back(m);
    };
    s.restart = [] {};
    return s;
  }
  // Polls every 5 ms until both threads have reported, for at most 5 s. A time-out returns
  // silently; the first test's count checks then show which callback did not run.
  void wait_for_threads() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((serves < 1 || waits < 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
};

const std::string kUrl = "http://127.0.0.1:5190";

TEST(TaskbarShell, MinimisedWindowOpensTheBrowserFromItsTaskbarButtonAndEndsWhenClosed) {
  RecordingTaskbarPlatform platform;
  // Window 0 stands for the created window. Three restore requests are scripted but only two come
  // before the close, so two browser openings and two show:7 calls are expected.
  platform.script = {
      {0, WM_SYSCOMMAND, SC_RESTORE | 0x2, 0},  // the low bits are masked off
      {0, 0x0006, 1, 0},                        // WM_ACTIVATE: left to the default procedure
      {0, WM_SYSCOMMAND, SC_RESTORE, 0},
      {0, WM_CLOSE, 0, 0},
      {0, WM_SYSCOMMAND, SC_RESTORE, 0},  // never reached: the quit message ended the loop
  };
  Services services;
  TaskbarShell shell(platform, kUrl, services.make());
  EXPECT_EQ(shell.run(), 0);
  services.wait_for_threads();

  // The order matters here: identity and icons come before the class that uses them, and the
  // window is shown minimised (2) before the loop starts. Each restore request adds a show:7, and
  // closing ends in post-quit. Icon messages and defaulted messages are checked through their own
  // records below.
  EXPECT_EQ(platform.calls,
            (std::vector<std::string>{"app-id:ai.quorvia.desktop", "extract-icons", "register-class", "create-window",
                                      "show:2", "update-window", "message-loop", "show:7", "show:7", "post-quit:0"}));
  ASSERT_EQ(platform.classes.size(), 1u);
  EXPECT_EQ(platform.classes[0].name, "QuorviaDesktopWindow");
  EXPECT_EQ(platform.classes[0].icon, 101u);
  EXPECT_EQ(platform.classes[0].cursor, 32512);
  // COLOR_WINDOW is 5, and a class brush is given as the colour index plus one.
  EXPECT_EQ(platform.classes[0].background_brush, 6);
  ASSERT_EQ(platform.windows.size(), 1u);
  EXPECT_EQ(platform.windows[0].ex_style, 262144u);
  EXPECT_EQ(platform.windows[0].style, 13565952u);
  EXPECT_EQ(platform.windows[0].title, "Quorvia");
  EXPECT_EQ(platform.windows[0].width, 430);
  EXPECT_EQ(platform.windows[0].height, 190);
  ASSERT_EQ(platform.sent.size(), 2u);
  // WM_SETICON goes out twice: slot 1 takes the large icon 101, slot 0 the small icon 102.
  EXPECT_EQ(platform.sent[0].message, 128u);
  EXPECT_EQ(platform.sent[0].wparam, 1u);
  EXPECT_EQ(platform.sent[0].lparam, 101);
  EXPECT_EQ(platform.sent[1].wparam, 0u);
  EXPECT_EQ(platform.sent[1].lparam, 102);
  // WM_CLOSE is counted here because the shell leaves it to the default procedure, whose
  // destruction of the window then brings WM_DESTROY back to the shell.
  EXPECT_EQ(platform.defaulted.size(), 2u) << "WM_ACTIVATE and WM_CLOSE";
  EXPECT_EQ(platform.destroyed_icons, (std::vector<IconHandle>{101, 102}));
  EXPECT_EQ(services.serves, 1);
  EXPECT_EQ(services.waits, 1);
  EXPECT_EQ(services.opened, std::vector<std::string>(2, kUrl + "/"));
  EXPECT_EQ(services.said, (std::vector<std::string>{
                               "Windows shell ready: hwnd=4242, large_icon=101, small_icon=102",
                               "Taskbar activated; opening Quorvia in the system default browser.",
                               "Taskbar activated; opening Quorvia in the system default browser.",
                           }));
}

TEST(TaskbarShell, MissingIconsAreNeitherSentNorDestroyed) {
  RecordingTaskbarPlatform platform;
  platform.icons = {0, 0};
  // Error 1410 must not stop the run, so this test covers that path together with the zero
  // handles.
  platform.class_error = ERROR_CLASS_ALREADY_EXISTS;  // a class left registered is used as it is
  Services services;
  TaskbarShell shell(platform, kUrl, services.make());
  EXPECT_EQ(shell.run(), 0);
  services.wait_for_threads();
  EXPECT_TRUE(platform.sent.empty());
  EXPECT_TRUE(platform.destroyed_icons.empty());
  EXPECT_EQ(services.said.at(0), "Windows shell ready: hwnd=4242, large_icon=0, small_icon=0");
}

// The two rounds fail at different steps: registration with 5, then creation with 1400 after
// registration succeeded. The exception has to carry the platform's own code.
TEST(TaskbarShell, ClassOrWindowFailureEndsTheShellBeforeTheServerStarts) {
  for (const bool class_fails : {true, false}) {
    RecordingTaskbarPlatform platform;
    if (class_fails) {
      platform.class_error = 5;
    } else {
      platform.window_error = 1400;
    }
    Services services;
    TaskbarShell shell(platform, kUrl, services.make());
    try {
      shell.run();
      ADD_FAILURE() << "no error";
    } catch (const WindowsShellError& e) {
      EXPECT_EQ(e.code(), class_fails ? 5u : 1400u);
    }
    // A thread that should not exist cannot be waited for, so this pause gives a wrongly started
    // one time to raise the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(services.serves, 0);
    EXPECT_TRUE(services.said.empty());
  }
}

}  // namespace taskbar_shell_test
}  // namespace quorvia::desktop_launcher
