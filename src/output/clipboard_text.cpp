/*
 * Reads and writes text through the installed clipboard and trims text by UTF-16 length or by word
 * count. What is read passes through limit_clipboard_text before a caller sees it; what is written
 * goes out unchanged.
 */
#include "output/clipboard_text.h"

#include <vector>

#include "platform/clipboard.h"
#include "output/typing.h"
#include "text/utf8.h"

namespace talvenor {

std::optional<std::string> read_clipboard_text() {
  auto clipboard = installed_clipboard();
  if (!clipboard) return std::nullopt;
  auto text = clipboard->read_text();
  if (!text) return std::nullopt;
  return limit_clipboard_text(*text);
}

bool set_clipboard_text(std::string_view text) {
  auto clipboard = installed_clipboard();
  return clipboard && clipboard->set_text(text);
}

std::string limit_clipboard_text(std::string_view text, std::size_t max_units) {
  std::string out;
  out.reserve(text.size());
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode_at(text, pos);
    pos += d.len;
    if (d.cp == 0) break;
    // Code points above U+FFFF take two UTF-16 units. With max_units 3, "ab" and an emoji need 4:
    // one unit is left, so U+FFFD fills it and the loop ends.
    const std::size_t need = d.cp > 0xFFFF ? 2 : 1;
    if (units + need > max_units) {
      if (units < max_units) utf8::append(out, 0xFFFD);  // the high half of a pair alone
      break;
    }
    units += need;
    utf8::append(out, d.cp);
  }
  return out;
}

std::string last_words(std::string_view text, std::size_t n) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  // Runs one step past the end, where the position counts as a space, so that a word touching the
  // end of the text is closed too.
  for (std::size_t pos = 0; pos <= text.size();) {
    bool space = true;
    std::size_t len = 1;
    if (pos < text.size()) {
      const auto d = utf8::decode_at(text, pos);
      space = is_unicode_white_space(d.cp);
      len = d.len;
    }
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  // The comparison keeps the unsigned subtraction from wrapping. For "a b  c" and n = 2 there are
  // three words, first is 1 and the result is "b c".
  const std::size_t first = words.size() > n ? words.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace talvenor
