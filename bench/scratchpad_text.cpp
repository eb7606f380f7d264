// Median time of the scratchpad's plain text for the assistant on a page of about 1 MB: 12,000 lines of
// inline-styled text with a drawing every 100 lines, sent as the current page of a three-page pad.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/scratchpad_text.h"

using namespace talvenor;

// Times the same large page twice, first as bare HTML and then inside a stored document, so the
// difference shows what the JSON wrapping costs.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string html;
  for (int i = 0; i < 12000; ++i) {
    html += "<div><span style=\"font-size: 20px\">Line " + std::to_string(i) + " of the notes &amp; plans</span></div>";
    if (i % 100 == 0)
      html += "<div class=\"sp-ink-slot\" data-sp-ink=\"2|ink_" + std::to_string(i) + "|900|40|" +
              std::to_string(18 + 31 * i) + "|120|80|sketch%20" + std::to_string(i) + "|#5c5c5c,3,0 0 500 500 1000 1000\"></div>";
  }
  // The index 1 counts from zero and selects page b, the large one between two tiny pages.
  nlohmann::json doc = {{"v", 1}, {"i", 1}, {"pages", {{{"id", "a"}, {"html", "<div>x</div>"}, {"zoom", 1}},
                                                     {{"id", "b"}, {"html", html}, {"zoom", 1}},
                                                     {{"id", "c"}, {"html", "<div>y</div>"}, {"zoom", 1}}}}};
  const std::string stored = doc.dump();
  // Pointers keep the large strings from being copied into the list.
  for (const auto& [label, input] : {std::pair<const char*, const std::string*>{"bare page", &html}, {"three-page document", &stored}}) {
    std::vector<double> ms;
    std::size_t out = 0;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      // The result lives until the end of the round, so freeing it falls outside the timed span.
      auto text = text::scratchpad_plain_text(*input);
      const auto t1 = std::chrono::steady_clock::now();
      out = text ? text->size() : 0;
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // The page size is that of the HTML in both cases, without the JSON around it.
    std::printf("%s: page %zu bytes -> %zu bytes; median %.2f ms, min %.2f ms, max %.2f ms (%d runs)\n", label,
                html.size(), out, ms[ms.size() / 2], ms.front(), ms.back(), runs);
  }
  return 0;
}
