/*
 * Moves the line breaks a speaker asked for from the transcript into the cleaned text, whose
 * wording may differ. Both texts are split into words and aligned by longest common subsequence;
 * each transcript break is then placed between the cleaned words that match its nearest matched
 * neighbours. Spans and tokens are byte offsets into the string they were taken from, so the
 * cleaned text is edited only once every position is known.
 */
#include "text/layout_transfer.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "text/line_markers.h"
#include "text/unicode_text.h"

namespace talvenor {

namespace {

// Used for comparison only, so "u" in one text matches "you" in the other; the output keeps its
// spelling.
std::string normalise_word(std::string word) {
  if (word == "u") return "you";
  if (word == "ur") return "your";
  if (word == "bc") return "because";
  if (word == "tho") return "though";
  return word;
}

// A half-open byte range of the cleaned text to be replaced by a marker for `count` lines; start
// equal to end makes it an insertion.
struct Replacement {
  std::size_t start;
  std::size_t end;
  std::uint64_t count;
};

bool only_white_space(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::string flatten_line_layout(std::string_view input) {
  std::string spaced;
  spaced.reserve(input.size());
  for (std::size_t pos = 0; pos < input.size();) {
    const char c = input[pos];
    if (c == '{') {
      if (const auto marker = parse_line_marker(input.substr(pos))) {
        spaced.push_back(' ');
        pos += marker->length;
        continue;
      }
    }
    spaced.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
    ++pos;
  }
  std::string out;
  out.reserve(spaced.size());
  // npos means no word is open. Opening a word at its first character and copying it at the next
  // white space leaves single spaces between words and none at either end.
  std::size_t word_start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(spaced, word_start, end - word_start);
    word_start = std::string::npos;
  };
  for (std::size_t pos = 0; pos < spaced.size();) {
    const auto d = text::decode_at(spaced, pos);
    if (text::is_white_space(d.cp)) {
      flush(pos);
    } else if (word_start == std::string::npos) {
      word_start = pos;
    }
    pos += d.len;
  }
  flush(spaced.size());
  return out;
}

std::string strip_leading_line_markers(std::string_view input) {
  std::string_view s = text::trim_start(input);
  while (const auto marker = parse_line_marker(s)) s = text::trim_start(s.substr(marker->length));
  return std::string(s);
}

// A run of line feeds is one span, "\n\n" giving count 2, and so is each marker with its own
// count. Spans come out in text order without overlapping.
std::vector<LineBreakSpan> line_spans(std::string_view s) {
  std::vector<LineBreakSpan> spans;
  for (std::size_t pos = 0; pos < s.size();) {
    if (s[pos] == '{') {
      if (const auto marker = parse_line_marker(s.substr(pos))) {
        spans.push_back({pos, pos + marker->length, marker->count});
        pos += marker->length;
        continue;
      }
    } else if (s[pos] == '\n') {
      std::size_t end = pos;
      while (end < s.size() && s[end] == '\n') ++end;
      spans.push_back({pos, end, end - pos});
      pos = end;
      continue;
    }
    ++pos;  // markers and line feeds are ASCII, so stepping bytewise never lands inside either
  }
  return spans;
}

// Offsets keep pointing at the original text although the word is lower-cased and normalised. An
// apostrophe can continue a word but not begin one: "don't" is one token and "'tis" gives "tis".
// Markers are skipped so that their contents do not align as words.
std::vector<WordToken> word_tokens(std::string_view s) {
  std::vector<WordToken> tokens;
  for (std::size_t pos = 0; pos < s.size();) {
    if (s[pos] == '{') {
      if (const auto marker = parse_line_marker(s.substr(pos))) {
        pos += marker->length;
        continue;
      }
    }
    const auto d = text::decode_at(s, pos);
    if (!text::is_alphanumeric(d.cp)) {
      pos += d.len;
      continue;
    }
    const std::size_t start = pos;
    pos += d.len;
    while (pos < s.size()) {
      const auto next = text::decode_at(s, pos);
      if (!text::is_alphanumeric(next.cp) && next.cp != '\'') break;
      pos += next.len;
    }
    tokens.push_back({start, pos, normalise_word(text::unicode_lower(s.substr(start, pos - start)))});
  }
  return tokens;
}

std::string transfer_spoken_layout(std::string_view input, std::string_view transcript) {
  const std::string flat = flatten_line_layout(input);
  const std::string t = apply_spoken_layout_commands(transcript);
  const std::vector<LineBreakSpan> breaks = line_spans(t);
  if (breaks.empty()) return flat;
  std::string c = apply_spoken_layout_commands(flat);
  const std::vector<LineBreakSpan> cbreaks = line_spans(c);

  const std::vector<WordToken> tt = word_tokens(t);
  const std::vector<WordToken> ct = word_tokens(c);
  const std::size_t n = tt.size();
  const std::size_t m = ct.size();
  // Dividing avoids overflow in n * m, and m != 0 avoids dividing by zero. Over the limit, the
  // cleaned text is returned with just the breaks from its own spoken commands.
  if (m != 0 && n > kMaxLayoutAlignmentCells / m) return c;

  // Words as small integers, so the table fill compares numbers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // The map's keys are views into the words of tt and ct, which must stay unmodified while it is
  // in use. A repeated word gets the number it was first given.
  auto id_of = [&](const std::string& w) {
    return ids.emplace(w, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> ti(n), ci(m);
  for (std::size_t i = 0; i < n; ++i) ti[i] = id_of(tt[i].word);
  for (std::size_t j = 0; j < m; ++j) ci[j] = id_of(ct[j].word);

  // Longest common subsequence lengths, filled from the end.
  const std::size_t w = m + 1;
  std::vector<std::uint32_t> table((n + 1) * w, 0);
  auto L = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * w + j]; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      L(i, j) = ti[i] == ci[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
    }
  }

  // Matched pairs, in text order: transcript token index -> cleaned token index.
  std::vector<std::pair<std::size_t, std::size_t>> matched;
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (ti[i] == ci[j]) {
      matched.emplace_back(i, j);
      ++i, ++j;
    } else if (L(i + 1, j) < L(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }

  std::vector<Replacement> records;
  for (const LineBreakSpan& b : breaks) {
    std::size_t from = 0;
    std::size_t to = c.size();
    if (n > 0) {
      // Matched pairs are in transcript order: the last one ending before the break and the first one starting
      // after it.
      const auto after_left = std::partition_point(matched.begin(), matched.end(),
                                                   [&](const auto& p) { return tt[p.first].end <= b.start; });
      const auto right_it = std::partition_point(matched.begin(), matched.end(),
                                                 [&](const auto& p) { return tt[p.first].start < b.end; });
      const WordToken* left = after_left == matched.begin() ? nullptr : &ct[std::prev(after_left)->second];
      const WordToken* right = right_it == matched.end() ? nullptr : &ct[right_it->second];
      // No word was matched on either side, so there is nothing to anchor this break to and it is
      // dropped.
      if (!left && !right) continue;
      if (left) from = left->end;
      if (right) to = right->start;
    }
    if (to < from) continue;

    std::vector<const LineBreakSpan*> inner;
    for (const LineBreakSpan& s : cbreaks) {
      if (s.start >= from && s.end <= to) inner.push_back(&s);
    }
    if (!inner.empty()) {
      // The cleaned text's own breaks in this gap are replaced. Only a group of breaks with nothing but white
      // space between them is taken as one range, so that no dictated word between two breaks is lost; with
      // words between, the last group is replaced and the earlier breaks stay.
      std::size_t first = inner.size() - 1;
      while (first > 0 && only_white_space(std::string_view(c).substr(inner[first - 1]->end,
                                                                      inner[first]->start - inner[first - 1]->end))) {
        --first;
      }
      records.push_back({inner[first]->start, inner.back()->end, b.count});
    } else {
      // The break goes directly before the right-hand word, or at the end when there is none, and
      // replaces the white space there. For "hello\nworld" against "Hello, world." the gap is
      // bytes 5 to 7, its trimmed length is 1, and bytes 6 to 7 are replaced, so the comma stays
      // on the first line.
      const std::string_view gap = std::string_view(c).substr(from, to - from);
      records.push_back({from + text::trim_end(gap).size(), to, b.count});
    }
  }

  std::stable_sort(records.begin(), records.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  std::vector<Replacement> merged;
  for (const Replacement& r : records) {
    if (!merged.empty() && merged.back().start == r.start && merged.back().end == r.end) {
      // Two transcript breaks can share a range when no word between them was matched. Their
      // counts add up, 1 and 2 giving 3, and a sum that wraps round is held at the maximum.
      const std::uint64_t sum = merged.back().count + r.count;
      merged.back().count = sum < r.count ? UINT64_MAX : sum;
    } else {
      merged.push_back(r);
    }
  }

  std::size_t limit = c.size();  // ranges never overlap; this guards the byte ranges should one ever do
  // Working from the back keeps the offsets of the ranges still to be replaced valid, whatever the
  // length of each marker.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    if (it->end > limit) continue;
    c.replace(it->start, it->end - it->start, line_marker(it->count));
    limit = it->start;
  }
  return c;
}

}  // namespace talvenor
