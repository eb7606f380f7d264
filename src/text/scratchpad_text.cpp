#include "text/scratchpad_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace talvenor::text {
namespace {

using json = nlohmann::json;

constexpr std::string_view kInkMarker = "data-sp-ink=\"";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Trims ASCII white space and U+00A0 at both ends (the no-break spaces inside a line were already turned
// into spaces; this also covers a caption that starts or ends with one).
std::string trim_text(std::string_view s) {
  for (;;) {
    std::string_view before = s;
    s = trim_view(s);
    if (s.size() >= 2 && s.substr(0, 2) == "\xC2\xA0") s.remove_prefix(2);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") s.remove_suffix(2);
    if (s.size() == before.size()) break;
  }
  return std::string(s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A decimal floating-point number filling the whole text (white space around it allowed).
std::optional<double> read_number(std::string_view s) {
  s = trim_view(s);
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Item {
  std::string text;
  double y = 0;
  double x = 0;
};

// The label of one drawing record, or none when the record is malformed.
std::optional<Item> ink_label(std::string_view raw) {
  std::string value(raw);
  if (value.rfind("2|", 0) != 0 && value.find('%') != std::string::npos) value = decode_ink_caption(value);
  double x = 0, y = 0;
  std::string caption;
  if (value.rfind("2|", 0) == 0) {
    std::vector<std::string_view> fields;
    std::string_view rest = value;
    for (;;) {
      auto bar = rest.find('|');
      fields.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (fields.size() < 8) return std::nullopt;
    auto rx = read_number(fields[3]);
    auto ry = read_number(fields[4]);
    if (!rx || !ry) return std::nullopt;
    x = *rx, y = *ry;
    std::string cap(fields[7]);
    if (cap.find('%') != std::string::npos) cap = decode_ink_caption(cap);
    caption = trim_text(cap);
  } else {
    json j = json::parse(value, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto jx = j.find("x");
    auto jy = j.find("y");
    if (jx == j.end() || jy == j.end() || !jx->is_number() || !jy->is_number()) return std::nullopt;
    x = jx->get<double>(), y = jy->get<double>();
    auto jc = j.find("caption");
    if (jc != j.end() && jc->is_string()) caption = trim_text(jc->get<std::string>());
  }
  if (caption.empty()) caption = "untitled";
  return Item{"[" + caption + "]", y, x};
}

// The HTML of the page the pad is open at. The stored pad can be megabytes of JSON, so it is read with a
// fast validating parser; anything that is not the multi-page form is one page of HTML.
// `storage` keeps the page's text when it comes out of the JSON; the view returned points into it or
// into `text`.
std::string_view current_page_html(std::string_view text, std::string& storage) {
  if (text.empty() || text.front() != '{') return text;
  simdjson::dom::parser parser;
  simdjson::dom::object doc;
  if (parser.parse(text).get_object().get(doc)) return text;
  std::int64_t v = 0;
  if (doc["v"].get_int64().get(v) || v != 1) return text;
  simdjson::dom::array pages;
  if (doc["pages"].get_array().get(pages) || pages.size() == 0) return text;
  std::size_t index = 0;
  std::uint64_t i = 0;
  if (!doc["i"].get_uint64().get(i)) index = static_cast<std::size_t>(std::min<std::uint64_t>(i, pages.size() - 1));
  simdjson::dom::object page;
  std::string_view html;
  if (!pages.at(index).get_object().get(page) && !page["html"].get_string().get(html)) {
    storage.assign(html);
    return storage;
  }
  return text;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool by_position(const Item& a, const Item& b) {
  if (a.y != b.y) return a.y < b.y;
  return a.x < b.x;
}

// "&nbsp;", "&amp;", "&lt;", "&gt;" and "&quot;" decoded in one pass, each entity once: what an entity
// decodes to is text, so "&amp;lt;" (the user typed "&lt;") stays "&lt;".
std::string decode_five_entities(const std::string& s) {
  if (s.find('&') == std::string::npos) return s;
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&nbsp;", ' '}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  out.reserve(s.size());
  std::string_view v = s;
  std::size_t pos = 0;
  for (;;) {
    auto amp = v.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(v.substr(pos, amp - pos));
    pos = amp + 1;
    char decoded = '&';
    for (const auto& [name, ch] : kEntities) {
      if (v.compare(amp, name.size(), name) == 0) {
        decoded = ch;
        pos = amp + name.size();
        break;
      }
    }
    out.push_back(decoded);
  }
  out.append(v.substr(pos));
  return out;
}

bool ascii_alnum(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Tags leave the text; "br", "/p", "/li" and "/div" leave a line feed. A block that opens after text on
// the same line ("div", "p", "ul", "ol", "li", "hr") starts a new line as well: the first line of a page
// is often bare text right before the block of the second. A stray '>' is dropped, and a '<' inside a tag
// starts the tag again. Text is copied in runs between the two characters.
std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  const char* p = html.data();
  const char* end = p + html.size();
  bool line_has_text = false;  // since the last line feed
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '<' && *p != '>') {
      if (*p == '\n') line_has_text = false;
      else if (!is_space(*p)) line_has_text = true;
      ++p;
    }
    out.append(run, std::size_t(p - run));
    if (p == end) break;
    if (*p == '>') {
      ++p;
      continue;
    }
    // Inside a tag: its name is the '/' and letters or digits right after a '<'.
    char name[5];
    std::size_t len = 0;
    for (;;) {
      ++p;  // past '<'
      len = 0;
      while (p < end && (*p == '/' || ascii_alnum(*p))) {
        if (len < sizeof name) name[len] = ascii_lower(*p);
        ++len, ++p;
      }
      while (p < end && *p != '>' && *p != '<') ++p;
      if (p < end && *p == '<') continue;
      break;
    }
    if (p == end) break;
    ++p;  // past '>'
    std::string_view n(name, std::min(len, sizeof name));
    bool ends_line = n == "br" || n == "/p" || n == "/li" || n == "/div";
    bool opens_block = line_has_text && (n == "div" || n == "p" || n == "ul" || n == "ol" || n == "li" || n == "hr");
    if (len <= 4 && (ends_line || opens_block)) {
      out.push_back('\n');
      line_has_text = false;
    }
  }
  return out;
}

}  // namespace

std::string decode_ink_caption(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!valid_utf8(out)) return std::string(text);
  return out;
}

std::optional<std::string> scratchpad_plain_text(std::string_view stored, const ScratchpadLayout& layout) {
  std::string_view text = trim_view(stored);
  if (text.empty()) return std::nullopt;
  std::string page_storage;
  std::string_view html = current_page_html(text, page_storage);

  // Drawings: each marker and its value leave the text and become a label.
  std::vector<Item> labels;
  std::string rest;
  rest.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = html.find(kInkMarker, pos);
    if (hit == std::string_view::npos) break;
    auto value_start = hit + kInkMarker.size();
    auto close = html.find('"', value_start);
    if (close == std::string_view::npos) break;
    rest.append(html.substr(pos, hit - pos));
    if (auto label = ink_label(html.substr(value_start, close - value_start)))
      labels.push_back(std::move(*label));
    pos = close + 1;
  }
  rest.append(html.substr(pos));

  std::string plain = decode_five_entities(strip_tags(rest));

  // Labels are few: sorted on their own, then merged with the lines, which come in order already.
  std::stable_sort(labels.begin(), labels.end(), by_position);
  std::vector<Item> lines;
  std::string_view all = plain;
  for (std::size_t k = 0;; ++k) {
    auto nl = all.find('\n');
    std::string_view view = all.substr(0, nl);
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    std::string line;
    if (view.find("\xC2\xA0") != std::string_view::npos) {
      std::string spaced(view);
      replace_all(spaced, "\xC2\xA0", " ");
      line = trim_text(spaced);
    } else {
      line = trim_text(view);
    }
    if (!line.empty()) lines.push_back(Item{std::move(line), layout.first_line_y + layout.line_step * double(k), 0});
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }

  std::vector<Item> items;
  items.reserve(labels.size() + lines.size());
  std::merge(std::make_move_iterator(labels.begin()), std::make_move_iterator(labels.end()), std::make_move_iterator(lines.begin()),
             std::make_move_iterator(lines.end()), std::back_inserter(items), by_position);
  std::string result;
  std::size_t i = 0;
  while (i < items.size()) {
    std::size_t end = i + 1;
    while (end < items.size() && std::abs(items[end].y - items[i].y) < layout.row_reach) ++end;
    if (end - i > 1)
      std::stable_sort(items.begin() + long(i), items.begin() + long(end),
                       [](const Item& a, const Item& b) { return a.x < b.x; });
    std::string row;
    for (std::size_t k = i; k < end; ++k) {
      if (!row.empty()) row.push_back(' ');
      row += items[k].text;
    }
    if (!row.empty()) {
      if (!result.empty()) result.push_back('\n');
      result += row;
    }
    i = end;
  }
  result = trim_text(result);
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace talvenor::text
