// The frame every top-level page of the main window sits in: the top bar, the sidebar, the page's
// title and content, and the status line under it. Pages import it from here; the shell's page list
// (pages.tsx) imports the pages, never the other way round.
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
