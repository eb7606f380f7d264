// Context capture and screen capture against a real GTK window under the private desktop (X display,
// session and accessibility buses). The GTK loop that serves the clipboard runs in typing_desktop_test.cpp;
// its accessibility bridge is on, as in the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "capture/capture_state.h"
#include "capture/recording.h"
#include "fakes/fake_app.h"
#include "platform/clipboard.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_screen.h"
#include "output/clipboard_text.h"
#include "context/context_capture.h"
#include "context/screen_capture.h"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include "desktop/voice_turn/context_target.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using testing::ContextTarget;
using testing::focus_window;

const std::string kScript = TALVENOR_SOURCE_DIR "/tests/desktop/voice_turn/context_target.py";


// Runs `fn` on the GTK loop's thread (typing_desktop_test.cpp) and waits for it.
void on_gtk(std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
        (*held)->fn();
        std::lock_guard lock((*held)->mu);
        (*held)->done = true;
        (*held)->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call));
  std::unique_lock lock(call->mu);
  call->cv.wait(lock, [&] { return call->done; });
}


class ContextCaptureDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display: run inside tools/test-desktop.sh run --wm";
    ASSERT_TRUE(installed_clipboard()) << "the GTK loop did not start";
    flags::recording_in_progress = false;
  }
  void TearDown() override {
    install_accessibility_source(nullptr);
    if (d_) XCloseDisplay(d_);
  }
  // The reads through AT-SPI. This test process runs a GTK main loop with its accessibility bridge on
  // (typing_desktop_test.cpp), as the program does: the reads must not wait on that loop.
  void use_atspi(bool application_search = true, bool read_own_windows = false) {
    AtspiOptions o;
    o.application_search = application_search;
    o.read_own_windows = read_own_windows;
    install_accessibility_source(make_atspi_accessibility_source(o));
  }
  std::unique_ptr<ContextTarget> launch(bool accessible = true, bool primary = true) {
    auto t = std::make_unique<ContextTarget>(kScript, accessible, primary);
    EXPECT_TRUE(t->started()) << "the target did not start";
    if (!t->started()) return nullptr;
    EXPECT_TRUE(t->focus(d_)) << "the target never got the input focus";
    return t;
  }
  // The first reads of a freshly started application can take a while (its bridge registers itself):
  // polls with a generous wait until the answer is the expected one.
  template <class Fn, class T>
  auto eventually(Fn fn, const T& expected) {
    auto got = fn();
    for (int i = 0; i < 10 && got != expected; ++i) {
      std::this_thread::sleep_for(100ms);
      got = fn();
    }
    return got;
  }

  Display* d_ = nullptr;
};

TEST_F(ContextCaptureDesktop, CaretLineAndSelectionFromTextBoxes) {
  auto t = launch();
  ASSERT_TRUE(t);
  // Once with the application searching its own tree for the focused node, once by walking the tree.
  for (const bool application_search : {true, false}) {
    SCOPED_TRACE(application_search ? "application search" : "tree walk");
    use_atspi(application_search);
    ASSERT_EQ(t->set("entry", 11, 11, 11, "hello there world"), "ok");
    EXPECT_EQ(eventually([] { return wait_for_textbox_context(3s); }, std::optional<std::string>("hello there")),
              "hello there");
    // Offsets are characters, not bytes.
    ASSERT_EQ(t->set("entry", 0, 6, 11, "héllo wörld ✓ end"), "ok");
    EXPECT_EQ(eventually([] { return wait_for_selection(3s, 500); }, std::optional(SelectionCapture{"wörld", "uia-selection"})),
              (SelectionCapture{"wörld", "uia-selection"}));

    ASSERT_EQ(t->set("view", 27, 27, 27, "first line\\nsecond line here"), "ok");
    EXPECT_EQ(eventually([] { return wait_for_textbox_context(3s); }, std::optional<std::string>("second line here")),
              "second line here");
    ASSERT_EQ(t->set("view", 11, 11, 11, "first line\\nsecond line here"), "ok");
    EXPECT_EQ(eventually([] { return wait_for_textbox_context(3s); }, std::optional<std::string>("\n")), "\n");
    // Nothing selected: the whole text box.
    EXPECT_EQ(wait_for_selection(3s, 500), (SelectionCapture{"first line second line here", "uia-textbox"}));
    ASSERT_EQ(t->set("view", 0, 0, 0, ""), "ok");
    EXPECT_EQ(eventually([] { return wait_for_textbox_context(3s); }, std::optional<std::string>("")), "");
    EXPECT_TRUE(is_focused_textbox());
  }
}

TEST_F(ContextCaptureDesktop, PasswordEntryIsNotRead) {
  use_atspi();
  auto t = launch();
  ASSERT_TRUE(t);
  // First something readable, so that the target's tree is known to be there.
  ASSERT_EQ(t->set("entry", 3, 3, 3, "abc"), "ok");
  ASSERT_EQ(eventually([] { return wait_for_textbox_context(3s); }, std::optional<std::string>("abc")), "abc");
  ASSERT_TRUE(set_clipboard_text("kept on the clipboard"));
  ASSERT_EQ(t->set("password", 0, 0, 7, "hunter2"), "ok");
  std::this_thread::sleep_for(300ms);
  auto element = installed_accessibility_source()->focused_element(FocusedQuery{true, true, true, false});
  ASSERT_TRUE(element);
  EXPECT_TRUE(element->secret);
  EXPECT_EQ(element->before_caret, std::nullopt);
  EXPECT_EQ(element->selection, std::nullopt);
  EXPECT_EQ(element->whole_text, std::nullopt);
  EXPECT_EQ(wait_for_textbox_context(3s), std::nullopt);
  EXPECT_EQ(wait_for_selection(3s, 500), std::nullopt);
  EXPECT_EQ(read_clipboard_text(), "kept on the clipboard");
}

TEST_F(ContextCaptureDesktop, ClipboardRoundTripForAnApplicationWithoutAccessibility) {
  auto t = launch(/*accessible=*/false, /*primary=*/false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(set_clipboard_text("what the user had copied"));
  ASSERT_EQ(t->set("view", 0, 4, 13, "the selected words stay"), "ok");
  std::this_thread::sleep_for(200ms);
  auto got = wait_for_selection(3s, 500);
  EXPECT_EQ(got, (SelectionCapture{"selected", "clipboard-selection"}));
  // The clipboard holds what it held before (the sentinel and the copy are gone).
  EXPECT_EQ(read_clipboard_text(), "what the user had copied");

  // While recording nothing is sent and the clipboard is left alone.
  flags::recording_in_progress = true;
  EXPECT_EQ(wait_for_selection(3s, 500), std::nullopt);
  EXPECT_EQ(read_clipboard_text(), "what the user had copied");
  flags::recording_in_progress = false;
}

TEST_F(ContextCaptureDesktop, PrimarySelectionOfAnApplicationWithoutAccessibility) {
  auto t = launch(/*accessible=*/false, /*primary=*/true);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->set("entry", 0, 0, 10, "in primary only"), "ok");
  flags::recording_in_progress = true;  // no keystrokes: the PRIMARY selection needs none
  EXPECT_EQ(eventually([] { return wait_for_selection(3s, 500); },
                       std::optional(SelectionCapture{"in primary", "clipboard-selection"})),
            (SelectionCapture{"in primary", "clipboard-selection"}));
  flags::recording_in_progress = false;
}

TEST_F(ContextCaptureDesktop, PressThreadsStoreTheSelectionWithinTheirBounds) {
  use_atspi();
  auto t = launch();
  ASSERT_TRUE(t);
  const std::string text = "Please summarise this paragraph for me";
  ASSERT_EQ(t->set("entry", 0, 7, 38, text), "ok");
  // Warm up (the first call starts the accessibility worker and finds the new application).
  ASSERT_EQ(eventually([] { return wait_for_selection(3s, 500); },
                       std::optional(SelectionCapture{"summarise this paragraph for me", "uia-selection"})),
            (SelectionCapture{"summarise this paragraph for me", "uia-selection"}));

  testing::FakeApp app;
  auto audio = std::make_shared<AudioState>();
  app.registry.manage(audio, "AudioState");
  {
    std::lock_guard lock(audio->mu);
    audio->generation = 1;
    audio->utterance_active = true;
  }
  ::testing::internal::CaptureStdout();
  start_context_capture(app, 1, "assistant");  // with the product's 100 ms and 600 ms bounds
  std::this_thread::sleep_for(900ms);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::lock_guard lock(audio->mu);
  EXPECT_EQ(audio->selected_text, "summarise this paragraph for me");
  EXPECT_EQ(audio->dictation_context, "Please summarise this paragraph for me");  // caret at the selection's end
  EXPECT_NE(out.find("[CTX] Assistant context via uia-selection (31 chars)"), std::string::npos) << out;
  EXPECT_NE(out.find("[CTX] Textbox context captured (38 chars)"), std::string::npos) << out;
}

// A global hotkey held down is a key grab, and while it lasts GTK reports no focused node: the node that had
// the focus before the grab is read.
TEST_F(ContextCaptureDesktop, TheBoxFocusedBeforeAKeyGrabIsRead) {
  use_atspi();
  auto t = launch();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->set("view", 0, 0, 0, "something else first"), "ok");
  ASSERT_EQ(t->set("entry", 0, 4, 9, "the quick brown fox"), "ok");
  const SelectionCapture expected{"quick", "uia-selection"};
  ASSERT_EQ(eventually([] { return wait_for_selection(3s, 500); }, std::optional(expected)), expected);
  ASSERT_EQ(XGrabKeyboard(d_, DefaultRootWindow(d_), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(d_, False);
  std::this_thread::sleep_for(300ms);  // the window takes in its focus-out
  auto during = installed_accessibility_source()->focused_element(FocusedQuery{true, true, false, false});
  const auto selection = wait_for_selection(3s, 500);
  XUngrabKeyboard(d_, CurrentTime);
  XSync(d_, False);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->before_caret, "the quick");
  EXPECT_EQ(selection, expected);
}

// The program's own windows are on the accessibility bus too, served by its GTK loop: when asked to, a read
// of one of them is answered by that loop while the reader waits (libatspi in this process deadlocked
// exactly here). By default they are not read at all.
TEST_F(ContextCaptureDesktop, ReadsAWindowOfThisProcessServedByItsOwnGtkLoop) {
  use_atspi(/*application_search=*/true, /*read_own_windows=*/true);
  GtkWidget* win = nullptr;
  unsigned long xid = 0;
  on_gtk([&] {
    win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Own window");
    gtk_window_set_default_size(GTK_WINDOW(win), 400, 80);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(win), entry);
    gtk_widget_show_all(win);
    gtk_entry_set_text(GTK_ENTRY(entry), "read from inside");
    gtk_widget_grab_focus(entry);
    gtk_editable_select_region(GTK_EDITABLE(entry), 10, 16);
    xid = GDK_WINDOW_XID(gtk_widget_get_window(win));
  });
  ASSERT_TRUE(focus_window(d_, xid)) << "the window never got the input focus";
  EXPECT_EQ(eventually([] { return wait_for_selection(3s, 500); }, std::optional(SelectionCapture{"inside", "uia-selection"})),
            (SelectionCapture{"inside", "uia-selection"}));
  // Many reads in a row, each answered while the loop keeps running.
  for (int i = 0; i < 20; ++i) {
    auto e = installed_accessibility_source()->focused_element(FocusedQuery{true, true, false, false});
    ASSERT_TRUE(e) << "read " << i;
    EXPECT_EQ(e->selection, "inside");
    EXPECT_EQ(e->before_caret, "read from inside");
  }
  use_atspi();
  EXPECT_EQ(installed_accessibility_source()->focused_element(FocusedQuery{true, true, false, false}), std::nullopt);
  on_gtk([&] { gtk_widget_destroy(win); });
}

TEST_F(ContextCaptureDesktop, ScreenCaptureDecodesToThePrimaryScreenScaled) {
  install_screen_source(make_x11_screen_source());
  auto b64 = capture_screen_jpeg_base64();
  install_screen_source(nullptr);
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->find('\n'), std::string::npos);
  std::vector<unsigned char> raw(b64->size());
  const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64->data()),
                                static_cast<int>(b64->size()));
  ASSERT_GT(n, 0);
  ASSERT_EQ(raw[0], 0xFF);  // a JPEG's start-of-image marker
  ASSERT_EQ(raw[1], 0xD8);
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(raw.data(), n, &w, &h, &comp, 3);
  ASSERT_NE(px, nullptr);
  stbi_image_free(px);
  const auto expected = screen_target_size(DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_)));
  EXPECT_EQ(std::make_pair(w, h), expected);
  EXPECT_EQ(comp, 3);
}

}  // namespace
}  // namespace talvenor
