// The application's top-level pages as the shell mounts them. Each page sits in `PageFrame`
// (PageFrame.tsx); the tools' own content is filled in by the modules that own them.
export { HomePage } from "../tools/pages/HomePage";
export { DictionaryPage, RemindersPage } from "../tools/pages/ListPages";
export { TimerPage, StopwatchPage } from "../tools/pages/TimerPages";
export { StatsPage } from "../tools/pages/StatsPage";
export { ScratchpadPage } from "../scratchpad/ScratchpadPage";

export { FeedbackSettingsPage } from "../tools/feedback/FeedbackSettingsPage";
