// The application's top-level pages as the shell mounts them. Each composes the top bar and the
// sidebar around its content; the tools' own content is filled in by the modules that own them.
import { useEffect, useState, type ReactNode } from "react";
import { invoke, APP_VERSION } from "../native/bridge";
import { useAuth } from "../auth/AuthProvider";
import { ChangePasswordDialog, DeleteAccountDialog } from "../auth/AccountDialogs";
import { Topbar, PageSyncStatusLine } from "./Topbar";
import { Sidebar } from "./Sidebar";
import { Button } from "../ui";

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

export function HomePage() {
  const { user, session, signOut } = useAuth();
  const [nativeVersion, setNativeVersion] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"password" | "delete" | null>(null);
  useEffect(() => {
    invoke<string>("get_app_version").then(setNativeVersion, () => setNativeVersion(null));
  }, []);
  return (
    <PageFrame title="Home">
      <section className="app-home" data-testid="app-home">
        <p data-testid="app-version">Version {nativeVersion ?? APP_VERSION}</p>
        {user && (
          <p className="account-line">
            <span data-testid="account-email">{user.email}</span>{" "}
            <Button size="sm" onClick={() => void signOut()}>
              Sign out
            </Button>
            <Button size="sm" onClick={() => setDialog("password")}>
              Change password
            </Button>
            <Button size="sm" variant="destructive" onClick={() => setDialog("delete")}>
              Delete account
            </Button>
          </p>
        )}
      </section>
      <ChangePasswordDialog open={dialog === "password"} email={user?.email ?? ""} onClose={() => setDialog(null)} />
      <DeleteAccountDialog
        open={dialog === "delete"}
        email={user?.email ?? ""}
        user={user}
        accessToken={session?.access_token ?? null}
        onClose={() => setDialog(null)}
      />
    </PageFrame>
  );
}

export const DictionaryPage = () => <PageFrame title="Dictionary" />;
export const RemindersPage = () => <PageFrame title="Reminders" />;
export const ScratchpadPage = () => <PageFrame title="Scratchpad" layout="scratchpad" />;
export const TimerPage = () => <PageFrame title="Timer" layout="timer" />;
export const StopwatchPage = () => <PageFrame title="Stopwatch" layout="timer" />;
export const StatsPage = () => <PageFrame title="Statistics" />;

export { FeedbackSettingsPage } from "../tools/feedback/FeedbackSettingsPage";
