#include "text/scratchpad_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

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

// The HTML of the page the pad is open at.
std::string current_page_html(const std::string& text) {
  if (text.empty() || text.front() != '{') return text;
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return text;
  auto v = doc.find("v");
  if (v == doc.end() || !v->is_number_integer() || v->get<long long>() != 1) return text;
  auto pages = doc.find("pages");
  if (pages == doc.end() || !pages->is_array() || pages->empty()) return text;
  std::size_t index = 0;
  auto i = doc.find("i");
  if (i != doc.end() && i->is_number_unsigned())
    index = static_cast<std::size_t>(std::min<unsigned long long>(i->get<unsigned long long>(), pages->size() - 1));
  const json& page = (*pages)[index];
  if (page.is_object()) {
    auto html = page.find("html");
    if (html != page.end() && html->is_string()) return html->get<std::string>();
  }
  return text;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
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

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false, collecting = false;
  std::string name;
  for (char c : html) {
    if (c == '<') {
      in_tag = true, collecting = true;
      name.clear();
      continue;
    }
    if (c == '>') {
      if (in_tag) {
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "br" || lower == "/p" || lower == "/li" || lower == "/div") out.push_back('\n');
      }
      in_tag = false, collecting = false;
      continue;
    }
    if (in_tag) {
      if (collecting) {
        if (c == '/' || std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
        else collecting = false;
      }
      continue;
    }
    out.push_back(c);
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
  std::string text(trim_view(stored));
  if (text.empty()) return std::nullopt;
  std::string html = current_page_html(text);

  // Drawings: each marker and its value leave the text and become a label.
  std::vector<Item> labels;
  std::string rest;
  rest.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = html.find(kInkMarker, pos);
    if (hit == std::string::npos) break;
    auto value_start = hit + kInkMarker.size();
    auto close = html.find('"', value_start);
    if (close == std::string::npos) break;
    rest.append(html, pos, hit - pos);
    if (auto label = ink_label(std::string_view(html).substr(value_start, close - value_start)))
      labels.push_back(std::move(*label));
    pos = close + 1;
  }
  rest.append(html, pos, std::string::npos);

  std::string plain = strip_tags(rest);
  replace_all(plain, "&nbsp;", " ");
  replace_all(plain, "&amp;", "&");
  replace_all(plain, "&lt;", "<");
  replace_all(plain, "&gt;", ">");
  replace_all(plain, "&quot;", "\"");

  std::vector<Item> items = std::move(labels);
  std::string_view all = plain;
  for (std::size_t k = 0;; ++k) {
    auto nl = all.find('\n');
    std::string line(all.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    replace_all(line, "\xC2\xA0", " ");
    line = trim_text(line);
    if (!line.empty()) items.push_back(Item{std::move(line), layout.first_line_y + layout.line_step * double(k), 0});
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }

  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });
  std::string result;
  std::size_t i = 0;
  while (i < items.size()) {
    std::size_t end = i + 1;
    while (end < items.size() && std::abs(items[end].y - items[i].y) < layout.row_reach) ++end;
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
