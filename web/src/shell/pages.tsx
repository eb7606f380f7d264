// The application's top-level pages as the shell mounts them. Each composes the top bar and the
// sidebar around its content; the tools' own content is filled in by the modules that own them.
import { memo, type ReactNode } from "react";
import { Topbar, PageSyncStatusLine } from "./Topbar";
import { Sidebar } from "./Sidebar";

// The frame's parts read their own state; a page that renders again (a ticking timer, a store change)
// leaves them alone.
const FrameTopbar = memo(Topbar);
const FrameSidebar = memo(Sidebar);
const FrameStatusLine = memo(PageSyncStatusLine);

export function PageFrame({ title, children, layout = "default" }: { title: string; children?: ReactNode; layout?: "default" | "scratchpad" | "timer" }) {
  return (
    <div className="page-frame">
      <FrameTopbar />
      <div className="page-body">
        <FrameSidebar />
        <main className="page-content" aria-label={title}>
          <h1 className="page-title">{title}</h1>
          {children}
          <FrameStatusLine layout={layout} />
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
