// The settings provider and the sync bridge together, for a user with no data anywhere yet.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { render, waitFor } from "@testing-library/react";

vi.mock("../backend/client", () => ({ backendClient: {}, whenServerStatusKnown: () => Promise.resolve() }));

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { resetSessionModuleForTests, setActiveUser } from "../auth/session";
import { resetServerStatusForTests } from "../backend/serverStatus";
import { SettingsProvider, resetSettingsModuleForTests } from "../settings/SettingsProvider";
import { SyncBridge } from "./SyncBridge";
import * as sync from "./sync";

const U = "new-user";
let fake: FakeBridge;
let pushes: { bucket: { settings?: Record<string, unknown> } }[];
let cloudAnswered: () => void;

beforeEach(() => {
  resetServerStatusForTests();
  resetSessionModuleForTests();
  resetSettingsModuleForTests();
  sync.resetSyncForTests();
  window.__TALVENOR_BACKEND__ = { url: "http://backend.test", anonKey: "anon" };
  pushes = [];
  let local: Record<string, unknown> | null = null;
  let launch = false;
  fake = installFakeBridge({
    load_user_settings: () => null,
    get_launch_on_startup: () => launch,
    set_launch_on_startup: (a) => void (launch = a.enabled === true),
    list_input_devices: () => [{ id: "mic-1", name: "Mic 1" }],
    set_selected_input_device: (a) => a.deviceId ?? null,
    get_hold_to_record: () => true,
    load_local_backup: () => local,
    save_local_backup: (a) => void (local = a.bucket as Record<string, unknown>),
    network_online: () => true,
  });
  // The cloud answers "nothing for this user" only when the test lets it.
  const answered = new Promise<void>((r) => (cloudAnswered = r));
  sync.syncDeps.readUserData = async () => answered.then(() => ({ data: null, error: null })) as never;
  sync.syncDeps.readUserMetrics = async () => answered.then(() => ({ data: null, error: { code: "PGRST116", message: "none" } })) as never;
  sync.syncDeps.assertVersion = async () => ({ error: null }) as never;
  sync.syncDeps.session = async () => ({ userId: U, accessToken: "token" });
  sync.syncDeps.post = async (_url, init) => {
    pushes.push(JSON.parse(String(init.body)));
    return new Response(JSON.stringify({ corrected: false, bucket: { todayPrompts: [] } }));
  };
});
afterEach(() => {
  removeFakeBridge();
  delete window.__TALVENOR_BACKEND__;
});

function mount() {
  setActiveUser(U);
  return render(
    <SettingsProvider userId={U}>
      <SyncBridge userId={U} online={true} />
    </SettingsProvider>,
  );
}

it.each([
  ["the cloud answers before the first record is made", true],
  ["the first record is made before the cloud answers", false],
])("the first-run record of a user new everywhere is written locally and pushed (%s)", async (_n, cloudFirst) => {
  if (cloudFirst) cloudAnswered();
  const view = mount();
  await waitFor(() => expect(fake.named("save_user_settings").length).toBeGreaterThan(0));
  if (!cloudFirst) cloudAnswered();
  await waitFor(() => expect(pushes.length).toBeGreaterThan(0));
  expect(pushes[0].bucket.settings).toMatchObject({ micDeviceId: "mic-1", launchOnStartup: true, minimizeToTray: true, tutorialCompleted: false });
  await waitFor(() => expect(fake.named("save_local_backup").at(-1)).toMatchObject({ userId: U, bucket: { userId: U, bucket: { settings: { micDeviceId: "mic-1" } } } }));
  expect(pushes.every((p) => p.bucket.settings?.micDeviceId === "mic-1")).toBe(true);
  view.unmount();
});

it("the deleted dictionary words go to the local backup and back to the store, not to the cloud body", async () => {
  const hydrated: Record<string, unknown>[] = [];
  const backup = {
    userId: U,
    bucket: { scratchpadText: "", reminders: [], dictionaryEntries: [{ id: "d1", text: "Bar" }], dictionaryDeletedWords: ["foo"], todayPrompts: [], settings: { micDeviceId: "mic-1" } },
    updatedAt: Date.now() - 1000,
  };
  fake.handlers.load_local_backup = () => backup;
  cloudAnswered();
  setActiveUser(U);
  const stores = (deleted: string[]) => ({
    data: { scratchpadText: "", reminders: [], dictionaryEntries: [{ id: "d1", text: "Bar" }], dictionaryDeletedWords: deleted, todayPrompts: [] },
    hydrateQuorState: (p: Record<string, unknown>) => void hydrated.push(p),
  });
  const view = render(
    <SettingsProvider userId={U}>
      <SyncBridge userId={U} online={true} stores={stores(["foo"])} />
    </SettingsProvider>,
  );
  await waitFor(() => expect(hydrated.some((p) => "dictionaryDeletedWords" in p)).toBe(true));
  expect(hydrated.find((p) => "dictionaryDeletedWords" in p)).toMatchObject({ dictionaryDeletedWords: ["foo"], dictionaryEntries: [{ text: "Bar" }] });
  view.rerender(
    <SettingsProvider userId={U}>
      <SyncBridge userId={U} online={true} stores={{ ...stores(["foo", "baz"]), data: { ...stores(["foo", "baz"]).data, scratchpadText: "changed" } }} />
    </SettingsProvider>,
  );
  await waitFor(async () => {
    await sync.flush();
    expect((fake.named("save_local_backup").at(-1)?.bucket as { bucket: Record<string, unknown> }).bucket.dictionaryDeletedWords).toEqual(["foo", "baz"]);
  });
  await waitFor(() => expect(pushes.length).toBeGreaterThan(0));
  expect(Object.keys(pushes.at(-1)!.bucket)).not.toContain("dictionaryDeletedWords");
  view.unmount();
});
