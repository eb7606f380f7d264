/*
 * Sends whole replies through dispatch_proxy_response and checks what comes out: the event names
 * in order, their payloads, the typed text, the history lines, the last interaction and the stored
 * prompts. The dispatch helper clears the events first, so each list of names belongs to one
 * reply, while the other records carry over within a test. Results are read after the typing is
 * idle. The ErrorTexts cases at the end call the functions that recognise and word errors
 * directly, without an app.
 */
#include "output/typing.h"
#include "voice_turn/reply_handling.h"

#include "voice_turn_fixture.h"

namespace talvenor {
namespace {

using Names = std::vector<std::string>;

class ReplyHandlingTest : public VoiceTurnTest {
 protected:
  Names dispatch(json reply, std::string target = "gedit | notes.txt", float duration = 1.5f) {
    app.clear_events();
    dispatch_proxy_response(app, std::move(reply), target, duration);
    // Typing can still be going on when the dispatch returns, so it must end before the events and
    // the typed text are read.
    wait_typing_idle();
    return app.event_names();
  }
  // Returns the first event of that name. A missing event gives null, and indexing null yields
  // null again, so the comparison fails without an exception.
  json payload(const std::string& name) {
    for (const auto& e : app.events())
      if (e.name == name) return e.payload;
    return json();
  }
  json prompts() { return backup()["bucket"]["todayPrompts"]; }
};

TEST_F(ReplyHandlingTest, AnswerCarryingAFailurePhraseIsAnError) {
  // The phrase is recognised despite the capitals and the spaces around it. No answer is shown,
  // yet the turn is still recorded as a prompt.
  auto names = dispatch({{"type", "answer"}, {"message", "  Something Went Wrong.  "}, {"transcript", "hi there"}});
  EXPECT_EQ(names, (Names{"action-error", "new-prompt-entry", "voice-turn-ready"}));
  EXPECT_EQ(payload("action-error")["text"], std::string(kGenericFailureText));
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(ReplyHandlingTest, AnswerShownWithPercentHistoryAndRepaste) {
  std::vector<std::string> armed;
  // Sets this one hook and leaves the others at their defaults.
  install_voice_turn_hooks({.start_reply_typing_window = [&](AppHandle&, const std::string& t) { armed.push_back(t); }});
  auto names = dispatch({{"type", "answer"}, {"message", "Say \"hi\"."}, {"transcript", "how do I greet"},
                         {"context_usage_percent", 42.6}, {"processing_mode", "assistant"}});
  EXPECT_EQ(names, (Names{"processing-mode", "ai-answer", "new-prompt-entry", "voice-turn-ready"}));
  // The percentage is rounded to a whole number, 42.6 to 43. With a percentage the payload is an
  // object; the answer shown by the re-paste is a bare string.
  EXPECT_EQ(payload("ai-answer"), (json{{"message", "Say \"hi\"."}, {"context_usage_percent", 43}}));
  EXPECT_EQ(armed, (std::vector<std::string>{"Say \"hi\"."}));
  auto last = last_interaction();
  EXPECT_EQ(last.kind, LastInteractionKind::answer);
  // A chat line keeps double quotes, escaped as JSON requires; a dictation line turns them into
  // single quotes.
  EXPECT_EQ(history(), (std::vector<std::string>{R"({"type":"chat","text":"Say \"hi\"."})"}));
  EXPECT_EQ(prompts()[0]["aiOutput"], "Say \"hi\".");
  EXPECT_EQ(prompts()[0]["text"], "how do I greet");
}

TEST_F(ReplyHandlingTest, NegativePercentIsSentAsZero) {
  dispatch({{"type", "answer"}, {"message", "Fine."}, {"context_usage_percent", -5}});
  EXPECT_EQ(payload("ai-answer")["context_usage_percent"], 0);
}

TEST_F(ReplyHandlingTest, SalvagedStreamClosesTheOpenAnswer) {
  // The message is empty, so the text comes from what was streamed. Because ans-1 is still open,
  // it is completed under its own id instead of being shown as a second answer.
  transport->stream_id = "ans-1";
  transport->streamed = "Streamed answer.";
  auto names = dispatch({{"type", "answer"}, {"message", ""}});
  EXPECT_EQ(names, (Names{"ai-answer-complete", "new-prompt-entry", "voice-turn-ready"}));
  EXPECT_EQ(payload("ai-answer-complete"), (json{{"id", "ans-1"}, {"message", "Streamed answer."}}));
  EXPECT_EQ(last_interaction().text, "Streamed answer.");
}

TEST_F(ReplyHandlingTest, AnswerWithNothingToShow) {
  auto names = dispatch({{"type", "answer"}, {"message", "  "}});
  // The ready event comes right after the error and again at the end of the turn, so listeners
  // have to cope with a repeat. Replies that run actions do the same.
  EXPECT_EQ(names, (Names{"action-error", "voice-turn-ready", "new-prompt-entry", "voice-turn-ready"}));
  EXPECT_EQ(payload("action-error")["text"], std::string(kNoResponseText));
}

TEST_F(ReplyHandlingTest, FunctionEchoShowsNothingAndRunsTheActionOnce) {
  store_last_interaction(LastInteractionKind::dictation, "earlier");
  auto names = dispatch({{"type", "function"}, {"name", "set_timer"}, {"arguments", {{"seconds", 90}}},
                         {"message", "Started 90 second timer."}, {"spoken_reply_expected", false},
                         {"transcript", "timer ninety seconds"}});
  EXPECT_EQ(names, (Names{"action-set-timer", "voice-turn-ready", "new-prompt-entry", "voice-turn-ready"}));
  EXPECT_EQ(payload("action-set-timer"), (json{{"seconds", 90}}));
  // An action replaces the earlier dictation with "none", which leaves nothing to re-paste.
  EXPECT_EQ(last_interaction().kind, LastInteractionKind::none);
  // This is the action's own description, without the full stop of the reply's message. The
  // history thus keeps a trace although nothing was shown.
  EXPECT_EQ(prompts()[0]["aiOutput"], "Started 90 second timer");
}

TEST_F(ReplyHandlingTest, MultiAfterStreamedToolsRunsNoActionAndClearsTheFlag) {
  // The flag says that the tools already ran during streaming. The actions are then left out of
  // the events but still listed in the stored output, below the message. The flag is used up by
  // this reply, so it cannot hold back the actions of the next one.
  transport->tools_executed = true;
  auto names = dispatch({{"type", "multi"}, {"message", "Done."}, {"spoken_reply_expected", true},
                         {"actions", {{{"name", "start_stopwatch"}}, {{"name", "set_timer"}, {"arguments", {{"seconds", 5}}}}}}});
  EXPECT_EQ(names, (Names{"ai-answer", "new-prompt-entry", "voice-turn-ready"}));
  EXPECT_FALSE(transport->tools_executed);
  EXPECT_EQ(prompts()[0]["aiOutput"], "Done.\nReset and started stopwatch\nStarted 5 second timer");
}

TEST_F(ReplyHandlingTest, MultiRunsItsActionsInOrder) {
  auto names = dispatch({{"type", "multi"},
                         {"actions", {{{"name", "start_stopwatch"}}, {{"name", "set_timer"}, {"arguments", {{"seconds", 5}}}}}}});
  // The events follow the order of the array. There is no message, so no answer event appears.
  EXPECT_EQ(names, (Names{"action-start-stopwatch", "action-set-timer", "voice-turn-ready", "new-prompt-entry",
                          "voice-turn-ready"}));
}

TEST_F(ReplyHandlingTest, DictationWithoutAStreamIsTypedAndRecorded) {
  auto names = dispatch({{"type", "dictation"}, {"text", "Hello from \"Talvenor\"."}, {"transcript", "hello"}},
                        "gedit | notes.txt");
  EXPECT_EQ(names, (Names{"new-prompt-entry", "voice-turn-ready"}));
  EXPECT_EQ(kb.typed, "Hello from \"Talvenor\".");
  EXPECT_EQ(last_interaction().kind, LastInteractionKind::dictation);
  EXPECT_EQ(last_interaction().text, "Hello from \"Talvenor\".");
  // The typed text and the stored record keep the double quotes; just the history line swaps them
  // for single ones.
  EXPECT_EQ(history(), (std::vector<std::string>{
                           R"({"type":"dictation","app":"gedit | notes.txt","text":"Hello from 'Talvenor'."})"}));
  EXPECT_EQ(prompts()[0]["mode"], "dictation");
  EXPECT_EQ(prompts()[0]["aiOutput"], "Hello from \"Talvenor\".");
  EXPECT_EQ(prompts()[0]["audioDurationSecs"], 1.5);
}

TEST_F(ReplyHandlingTest, DictationWithAStreamOnlyFinishesTheStream) {
  // An open stream already delivers the words, so typing the reply as well would enter them twice.
  // The final text goes to the stream to finish it.
  transport->dictation_stream = true;
  dispatch({{"type", "dictation"}, {"text", "Streamed words."}, {"transcript", "streamed words"}});
  EXPECT_EQ(kb.typed, "");
  EXPECT_NE(std::find(transport->calls.begin(), transport->calls.end(), "finish_dictation_stream Streamed words."),
            transport->calls.end());
  EXPECT_EQ(last_interaction().text, "Streamed words.");
}

TEST_F(ReplyHandlingTest, BlankDictationKeepsThePreviousRecord) {
  store_last_interaction(LastInteractionKind::dictation, "before");
  dispatch({{"type", "dictation"}, {"text", "  "}});
  // A blank dictation does not overwrite the record, unlike an action, which resets it. The turn
  // still gets a prompt entry, but one without any output.
  EXPECT_EQ(last_interaction().text, "before");
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(prompts()[0].contains("aiOutput"));
}

TEST_F(ReplyHandlingTest, NoKeyboardStillKeepsTheRecords) {
  keyboard_available = false;
  auto names = dispatch({{"type", "dictation"}, {"text", "Kept anyway."}});
  // The error comes first, and the turn then goes on as usual. The text stays in the records
  // although it was never typed.
  EXPECT_EQ(names, (Names{"action-error", "new-prompt-entry", "voice-turn-ready"}));
  EXPECT_EQ(last_interaction().text, "Kept anyway.");
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(ReplyHandlingTest, UnknownAndErrorReplies) {
  // None of these replies creates a prompt entry. An unknown type, or a blank message without a
  // type, gets the "unexpected" text. A trailing hint about the logs is cut off, and if nothing
  // else is left the "failed to start" text takes its place. A message that is not a string
  // becomes "Error".
  struct Case {
    json reply;
    Names names;
    std::string text;
  } cases[] = {
      {{{"type", "weird"}, {"message", "x"}}, {"action-error", "voice-turn-ready"}, "Unexpected response from Talvenor cloud."},
      {{{"message", "   "}}, {"action-error", "voice-turn-ready"}, "Unexpected response from Talvenor cloud."},
      {{{"error", "JWT expired"}}, {"action-error", "voice-turn-ready"}, std::string(kSessionRenewText)},
      {{{"type", "error"}, {"message", "Quota reached (please check logs)"}}, {"action-error", "voice-turn-ready"},
       "Quota reached"},
      {{{"type", "error"}, {"message", 5}}, {"action-error", "voice-turn-ready"}, "Error"},
      {{{"type", "error"}, {"message", "  "}}, {"action-error", "voice-turn-ready"}, std::string(kGenericFailureText)},
      {{{"type", "error"}, {"message", " (please check logs)"}}, {"action-error", "voice-turn-ready"},
       "Function failed to start."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(c.reply), c.names) << c.reply;
    EXPECT_EQ(payload("action-error")["text"], c.text) << c.reply;
  }
}

TEST_F(ReplyHandlingTest, CostReportForAllButErrors) {
  std::vector<std::string> modes;
  std::vector<json> stored;
  install_voice_turn_hooks({.store_cost_breakdown = [&](const json& c) { stored.push_back(c); },
                            .report_turn_cost = [&](AppHandle&, const std::string& m,
                                                    const std::optional<json>&) { modes.push_back(m); }});
  dispatch({{"type", "answer"}, {"message", "Ok."}, {"processing_mode", "transcribing"}, {"_cost", 3}});
  dispatch({{"type", "dictation"}, {"text", "a"}, {"cost_breakdown", 1}, {"_cost", 2}});
  dispatch({{"type", "error"}, {"message", "bad"}});
  dispatch({{"type", "nope"}});
  // Four replies give three reports, as the error gives none. A missing processing mode is filled
  // with "dictation" for the dictation and left empty for the unknown type.
  EXPECT_EQ(modes, (std::vector<std::string>{"transcribing", "dictation", ""}));
  // The second reply carries both cost fields, and cost_breakdown wins: 1 is stored, not 2. A
  // reply without a cost stores nothing.
  EXPECT_EQ(stored, (std::vector<json>{3, 1}));
}

TEST_F(ReplyHandlingTest, NoticesAndDictionaryEntries) {
  auto names = dispatch({{"type", "nope"}, {"error", "boom"},
                         {"sync_correction", {{"bucket", {{"a", 1}}}}},
                         {"context_notice", " summarised "},
                         {"dictionary_actions", {{{"word", "Kubectl"}, {"definition", "cube control"}}, {{"word", ""}}}}});
  // The side data is handled even though the reply itself is an error. The correction and the
  // notice come before the error, the dictionary entry after it, and the entry with the empty word
  // is dropped.
  EXPECT_EQ(names, (Names{"sync-correction", "context-summarized-notice", "action-error", "action-add-dictionary",
                          "voice-turn-ready"}));
  // The notice is passed on untrimmed.
  EXPECT_EQ(payload("context-summarized-notice")["text"], " summarised ");
  EXPECT_EQ(payload("action-add-dictionary"),
            (json{{"word", "Kubectl"}, {"definition", "cube control"}, {"source", "ai"}}));
  EXPECT_EQ(history(), (std::vector<std::string>{"ACTION: Learned word: Kubectl → cube control"}));
}

TEST(ErrorTexts, UserErrorText) {
  EXPECT_EQ(user_error_text("   "), "");
  EXPECT_EQ(user_error_text("Boom (please check logs)"), "Boom");
  EXPECT_EQ(user_error_text("(please check logs)"), "Function failed to start.");
  EXPECT_EQ(user_error_text("INVALID AI RESPONSE."), kGenericFailureText);
  // The generic text maps to itself, so applying the function twice does no harm.
  EXPECT_EQ(user_error_text(kGenericFailureText), kGenericFailureText);
}

TEST(ErrorTexts, IsAuthError) {
  // The HTTP status alone is enough; the body may be empty.
  EXPECT_TRUE(is_auth_error(json::object(), 401));
  EXPECT_TRUE(is_auth_error({{"code", 401}}, 200));
  // The code has to be an integer, so 401.0 does not count although it is numerically equal.
  EXPECT_FALSE(is_auth_error({{"code", 401.0}}, 200));
  EXPECT_TRUE(is_auth_error({{"error", "Invalid JWT"}}, 200));
  EXPECT_TRUE(is_auth_error({{"error", "UNAUTHORIZED"}}, 200));
  EXPECT_FALSE(is_auth_error({{"error", "nope"}}, 500));
}

TEST(ErrorTexts, ReplyErrorText) {
  // An empty optional means "not an error", and a reply with a type of its own is left alone here.
  EXPECT_EQ(reply_error_text({{"type", "x"}, {"message", "m"}}, 200), std::nullopt);
  // An empty string is still an error, just one without words; the dispatch then shows its
  // "unexpected" text.
  EXPECT_EQ(reply_error_text({{"message", "  "}}, 200), "");
  // An empty error field falls through to the message, which loses its trailing hint.
  EXPECT_EQ(reply_error_text({{"error", ""}, {"message", "Oops (please check logs)"}}, 200), "Oops");
  EXPECT_EQ(reply_error_text(json::object(), 401), std::string(kSessionRenewText));
  EXPECT_EQ(reply_error_text(json::object(), 200), std::nullopt);
}

}  // namespace
}  // namespace talvenor
