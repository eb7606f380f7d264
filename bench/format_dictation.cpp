// Median time of format_dictation on a 1,000-word transcript and a 1,000-word cleaned text: the word
// alignment at its largest size (1,000 x 1,000 words) is the costly step.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "text/dictation_format.h"
#include "text/layout_transfer.h"
#include "text/line_markers.h"

using namespace talvenor;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
  const std::vector<std::string> vocabulary = {"the", "project", "meeting", "u",     "tomorrow", "about", "budget",
                                               "we",  "should", "review",  "notes", "before",   "friday", "team"};
  // Transcript: 1,000 words with a spoken "new paragraph" every 100 words; the cleaned text says the same with
  // capitals, punctuation, "you" for "u" and a few words changed.
  std::string transcript, cleaned;
  for (int i = 0; i < 1000; ++i) {
    const std::string& w = vocabulary[static_cast<std::size_t>(i * 7 + i / 13) % vocabulary.size()];
    transcript += w + " ";
    if (i % 100 == 99) transcript += "new paragraph ";
    std::string c = i % 37 == 0 ? std::string("changed") : (w == "u" ? std::string("you") : w);
    if (i % 20 == 0) c[0] = static_cast<char>(c[0] - 'a' + 'A');
    cleaned += c + (i % 20 == 19 ? ". " : " ");
  }
  const std::size_t n = word_tokens(apply_spoken_layout_commands(transcript)).size();
  const std::size_t m = word_tokens(cleaned).size();
  if (n * m != kMaxLayoutAlignmentCells) {
    std::fprintf(stderr, "unexpected word counts %zu x %zu\n", n, m);
    return 1;
  }

  const DictationSettings settings{std::nullopt, true};
  std::vector<double> ms;
  std::size_t out_size = 0;
  std::size_t markers = 0;
  for (int r = 0; r < runs; ++r) {
    reset_typed_text();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = format_dictation(cleaned, transcript, "Thunderbird | Inbox", settings);
    const auto t1 = std::chrono::steady_clock::now();
    out_size = out.size();
    markers = 0;
    for (std::size_t at = out.find("{line:"); at != std::string::npos; at = out.find("{line:", at + 1)) ++markers;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("format_dictation 1000x1000 words: median %.2f ms (min %.2f, max %.2f, %d runs), output %zu bytes "
              "with %zu line markers, peak RSS %ld KiB\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs, out_size, markers, usage.ru_maxrss);
  return 0;
}
