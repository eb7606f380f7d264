// The application's top-level pages as the shell mounts them. Each composes the top bar and the
// sidebar around its content; the tools' own content is filled in by the modules that own them.
import type { ReactNode } from "react";
import { Topbar, PageSyncStatusLine } from "./Topbar";
import { Sidebar } from "./Sidebar";

export function PageFrame({ title, children, layout = "default" }: { title: string; children?: ReactNode; layout?: "default" | "scratchpad" | "timer" }) {
  return (
    <div className="page-frame">
      <Topbar />
      <div className="page-body">
        <Sidebar />
        <main className="page-content" aria-label={title}>
          <h1 className="page-title">{title}</h1>
          {children}
          <PageSyncStatusLine layout={layout} />
        </main>
      </div>
    </div>
  );
}

export { HomePage } from "../tools/pages/HomePage";
export { DictionaryPage, RemindersPage } from "../tools/pages/ListPages";
export { TimerPage, StopwatchPage } from "../tools/pages/TimerPages";
export { StatsPage } from "../tools/pages/StatsPage";
export { ScratchpadPage } from "../scratchpad/ScratchpadPage";

export { FeedbackSettingsPage } from "../tools/feedback/FeedbackSettingsPage";
