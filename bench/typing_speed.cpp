// Characters per second typed into a GTK target window: plain ASCII and a text heavy in characters outside
// the keymap, through the dictation engine with its pauses switched off. Run inside the test desktop:
//   tools/test-desktop.sh run --wm -- build-<dir>/bench_typing_speed [rounds]
#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/desktop/voice_turn/target_window.h"
#include "platform/linux/xtest_keyboard.h"
#include "output/typing.h"

using namespace talvenor;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool run(const char* name, const std::string& text, Display* d, const std::filesystem::path& dir) {
  auto target = testing::TargetWindow::launch(
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/desktop/voice_turn/typing_target.py").string(),
      dir);
  if (!target) {
    std::fprintf(stderr, "%s: the target window did not start\n", name);
    return false;
  }
  if (!target->focus(d)) {
    std::fprintf(stderr, "%s: the target window never got the input focus\n", name);
    return false;
  }
  auto kb = create_xtest_keyboard();
  if (!kb.ok()) {
    std::fprintf(stderr, "%s: %s\n", name, kb.error().c_str());
    return false;
  }
  TypingTiming no_pauses;
  no_pauses.pause = [](std::chrono::milliseconds) {};
  const auto t0 = Clock::now();
  type_dictation_text(**kb, text, no_pauses);
  const auto sent = Clock::now();
  const std::string got = target->wait_for(text, std::chrono::seconds(30));
  const auto arrived = Clock::now();
  const double secs_sent = std::chrono::duration<double>(sent - t0).count();
  const double secs_arrived = std::chrono::duration<double>(arrived - t0).count();
  const bool exact = got == text;
  std::printf("%-12s %5zu chars  sent in %7.1f ms (%6.0f chars/s)  arrived in %7.1f ms (%6.0f chars/s)  %s\n", name,
              chars(text), secs_sent * 1000, chars(text) / secs_sent, secs_arrived * 1000, chars(text) / secs_arrived,
              exact ? "exact" : "NOT EXACT");
  if (!exact) std::printf("  got: %s\n", got.c_str());
  return exact;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("talvenor-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ascii, heavy;
  for (int i = 0; i < 10; ++i) ascii += "The quick brown fox jumps over the lazy dog; 0123456789 (ASCII) text. ";
  const char* words[] = {"Héllo", "wörld", "—", "✓", "日本語", "ÀÉÎÕÜ", "ĀĒĪŌŪ", "ąęłńśźż", "ΑΒΓΔΕ", "αβγδε",
                         "АБВГД", "абвгд", "“quotes”", "€100", "😀🎉", "ßñç", "漢字かな", "ŁÓDŹ"};
  for (int i = 0; i < 3; ++i)
    for (const char* w : words) heavy += std::string(w) + " ";
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    ok = run("ascii", ascii, d, dir) && ok;
    ok = run("remap-heavy", heavy, d, dir) && ok;
  }
  std::filesystem::remove_all(dir);
  XCloseDisplay(d);
  return ok ? 0 : 1;
}
