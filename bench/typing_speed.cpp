// Typing speed into a GTK target window, for plain ASCII and for a mixed-script text with far more distinct
// characters outside the keymap than there are spare keycodes, side by side with `xdotool type` on the same
// texts in the same run. Run inside the test desktop:
//   tools/test-desktop.sh run --wm -- build/bench_typing_speed [rounds] [filter]
// (filter: run only the lines whose text name or label contains it, e.g. "mixed" or "per char")
// Per text and round:
//   ours, no pauses     the dictation engine with its pauses switched off: characters per second until the
//                       last key is sent and until the window holds the whole text, and whether it is exact;
//   ours, dictation     the dictation engine with its real pauses: the time outside the pauses, per character
//                       (the typer's own time, which the pauses do not hide);
//   ours, per character the per-character engine with its real pauses, the same figure;
//   xdotool             `xdotool type --delay 0` and `xdotool type` (its default 12 ms delay): characters
//                       per second until the window holds the text (or 30 s passed), and exactness.
// The last lines give ours against xdotool as a ratio of characters per second, and the exact runs of each.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/desktop/voice_turn/target_window.h"
#include "output/typing.h"
#include "platform/linux/xtest_keyboard.h"

extern char** environ;

using namespace talvenor;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

double ms_since(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double, std::milli>(t1 - t0).count(); }

struct Tally {
  int runs = 0, exact = 0;
  std::vector<double> cps;  // characters per second until the window held the text
  std::vector<double> own_ms_per_char;
};

std::unique_ptr<testing::TargetWindow> open_target(Display* d, const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto target = testing::TargetWindow::launch(TALVENOR_SOURCE_DIR "/tests/desktop/voice_turn/typing_target.py", dir);
    if (target && target->focus(d)) return target;
  }
  return nullptr;
}

enum class How { OursNoPauses, OursDictation, OursPerChar, Xdotool0, XdotoolDefault };

const char* label(How how) {
  switch (how) {
    case How::OursNoPauses: return "ours, no pauses";
    case How::OursDictation: return "ours, dictation";
    case How::OursPerChar: return "ours, per char";
    case How::Xdotool0: return "xdotool -d 0";
    case How::XdotoolDefault: return "xdotool";
  }
  return "";
}

void run(How how, const char* name, const std::string& text, Display* d, const std::filesystem::path& dir, Tally& tally) {
  auto target = open_target(d, dir);
  if (!target) {
    std::printf("%-12s %-17s the target window did not start\n", name, label(how));
    return;
  }
  const std::size_t n = chars(text);
  double paused_ms = 0;
  TypingTiming timing;
  if (how == How::OursNoPauses) {
    timing.pause = [](std::chrono::milliseconds) {};
  } else {
    // The time really spent in the pauses (a sleep overshoots on a busy machine) is not the typer's.
    timing.pause = [&](std::chrono::milliseconds p) {
      const auto start = Clock::now();
      std::this_thread::sleep_for(p);
      paused_ms += ms_since(start, Clock::now());
    };
  }
  const auto t0 = Clock::now();
  if (how == How::Xdotool0 || how == How::XdotoolDefault) {
    std::vector<std::string> args = {"xdotool", "type"};
    if (how == How::Xdotool0) args.insert(args.end(), {"--delay", "0"});
    args.insert(args.end(), {"--", text});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) {
      std::printf("%-12s %-17s xdotool did not start\n", name, label(how));
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  } else {
    auto kb = create_xtest_keyboard();
    if (!kb.ok()) {
      std::printf("%-12s %-17s %s\n", name, label(how), kb.error().c_str());
      return;
    }
    // Through the typing queue, as the program types: every keystroke passes the run's keystroke gate.
    std::shared_ptr<KeyboardSynth> synth(std::move(kb.value()));
    queue_typing(synth, [&](KeyboardSynth& s) {
      if (how == How::OursPerChar)
        type_unicode_text(s, text, timing);
      else
        type_dictation_text(s, text, timing);
    }).wait();
  }
  const auto sent = Clock::now();
  const std::string got = target->wait_for(text, std::chrono::seconds(30));
  const auto arrived = Clock::now();
  const bool exact = got == text;
  const double sent_ms = ms_since(t0, sent), arrived_ms = ms_since(t0, arrived);
  ++tally.runs;
  tally.exact += exact;
  if (exact) tally.cps.push_back(n / (arrived_ms / 1000));
  std::printf("%-12s %-17s %4zu chars  sent in %7.1f ms  in the window after %7.1f ms (%5.0f chars/s)", name, label(how), n,
              sent_ms, arrived_ms, n / (arrived_ms / 1000));
  if (how == How::OursDictation || how == How::OursPerChar) {
    const double own = (sent_ms - paused_ms) / static_cast<double>(n);
    tally.own_ms_per_char.push_back(own);
    std::printf("  pauses %6.0f ms, own %5.2f ms/char", paused_ms, own);
  }
  std::printf("  %s\n", exact ? "exact" : "NOT EXACT");
  if (!exact) {
    std::size_t common = 0;
    while (common < got.size() && common < text.size() && got[common] == text[common]) ++common;
    const std::size_t from = common > 20 ? common - 20 : 0;
    std::printf("    differs from byte %zu; got %zu of %zu bytes: ...%s\n    expected ...%s\n", common, got.size(), text.size(),
                got.substr(from, 80).c_str(), text.substr(from, 80).c_str());
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::string filter = argc > 2 ? argv[2] : "";
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("talvenor-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string ascii, mixed;
  for (int i = 0; i < 10; ++i) ascii += "The quick brown fox jumps over the lazy dog; 0123456789 (ASCII) text. ";
  const char* words[] = {"Héllo", "wörld", "—", "✓", "日本語", "ÀÉÎÕÜ", "ĀĒĪŌŪ", "ąęłńśźż", "ΑΒΓΔΕ", "αβγδε",
                         "АБВГД", "абвгд", "“quotes”", "€100", "😀🎉", "ßñç", "漢字かな", "ŁÓDŹ"};
  for (int i = 0; i < 3; ++i)
    for (const char* w : words) mixed += std::string(w) + " ";
  mixed.pop_back();
  const How hows[] = {How::OursNoPauses, How::OursDictation, How::OursPerChar, How::Xdotool0, How::XdotoolDefault};
  Tally tallies[2][5];
  for (int r = 0; r < rounds; ++r)
    for (int t = 0; t < 2; ++t)
      for (int h = 0; h < 5; ++h)
        if (filter.empty() || (std::string(t ? "mixed " : "ascii ") + label(hows[h])).find(filter) != std::string::npos)
          run(hows[h], t ? "mixed" : "ascii", t ? mixed : ascii, d, dir, tallies[t][h]);
  std::printf("\nmedians over %d round(s)\n", rounds);
  bool ours_exact = true;
  for (int t = 0; t < 2; ++t) {
    for (int h = 0; h < 5; ++h) {
      const Tally& y = tallies[t][h];
      std::printf("%-6s %-17s exact %d/%d  %6.0f chars/s", t ? "mixed" : "ascii", label(hows[h]), y.exact, y.runs, median(y.cps));
      if (!y.own_ms_per_char.empty()) std::printf("  own %5.2f ms/char", median(y.own_ms_per_char));
      std::printf("\n");
      if (h < 3) ours_exact = ours_exact && y.exact == y.runs;
    }
    const double ours = median(tallies[t][0].cps), x0 = median(tallies[t][3].cps), xd = median(tallies[t][4].cps);
    std::printf("%-6s ours (no pauses) / xdotool -d 0: %.2f   / xdotool: %.2f   (chars/s of exact runs)\n", t ? "mixed" : "ascii",
                x0 > 0 ? ours / x0 : 0.0, xd > 0 ? ours / xd : 0.0);
  }
  std::filesystem::remove_all(dir);
  XCloseDisplay(d);
  return ours_exact ? 0 : 1;
}
