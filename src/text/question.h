#pragma once
#include <string_view>

namespace talvenor {

// Whether a request transcript asks for an answer: a question mark, a time or date request, or a question
// opener anywhere in the text ("what ", "how ", "tell me", ...). Broad on purpose.
bool is_question(std::string_view text);

}  // namespace talvenor
