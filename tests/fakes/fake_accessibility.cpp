/*
 * Answers a focus query from the element a test has scripted, cutting out the pieces of text the
 * query asks for. The query is recorded before the scripted delay and the element read after it,
 * so the answer reflects what is set once the delay ends.
 */
#include "fakes/fake_accessibility.h"

#include <algorithm>

#include "text/utf8.h"

namespace talvenor::testing {
namespace {
std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::append(out, c);
  return out;
}
}  // namespace

std::optional<FocusedElement> FakeAccessibility::focused_element(const FocusedQuery& q) {
  std::chrono::milliseconds delay_now;
  {
    std::lock_guard lock(mu);
    queries.push_back(q);
    delay_now = delay;
  }
  // Sleeps with the mutex free, so that set() and calls() on other threads are not held up.
  if (delay_now.count() > 0) std::this_thread::sleep_for(delay_now);
  std::lock_guard lock(mu);
  if (!element) return std::nullopt;
  const ScriptedElement& s = *element;
  FocusedElement e;
  e.role = s.role;
  e.has_text = s.has_text;
  e.editable = s.editable;
  e.secret = s.secret;
  if (!s.has_text || s.secret) return e;
  const int n = static_cast<int>(s.text.size());
  e.char_count = n;
  e.caret = s.caret;
  if (q.before_caret && s.caret >= 0) {
    const int start = std::max(0, s.caret - kBeforeCaretWindow);
    e.before_caret = to_utf8(std::u32string_view(s.text).substr(start, s.caret - start));
    e.before_caret_from_start = start == 0;
  }
  // Stays true without a selection; one of whitespace alone also counts as none.
  bool blank = true;
  if (q.selection && s.selection && s.selection->second > s.selection->first) {
    e.selection = to_utf8(std::u32string_view(s.text).substr(s.selection->first, s.selection->second - s.selection->first));
    blank = e.selection->find_first_not_of(" \t\r\n") == std::string::npos;
  }
  if (q.whole_text && (!q.whole_text_only_without_selection || blank) && n > 0) {
    // Keeps the tail: with n = kWholeTextWindow + 5, the first 5 characters are dropped.
    const int start = std::max(0, n - kWholeTextWindow);
    e.whole_text = to_utf8(std::u32string_view(s.text).substr(start));
    e.whole_text_truncated = start > 0;
  }
  return e;
}

}  // namespace talvenor::testing
