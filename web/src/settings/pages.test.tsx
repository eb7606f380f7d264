import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";

vi.mock("../sync/sync", () => ({ flush: vi.fn(async () => {}) }));
vi.mock("../auth/AuthProvider", () => ({ useAuth: () => ({ session: null, user: null, signOut: vi.fn() }) }));

import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { resetSessionModuleForTests, setActiveUser } from "../auth/session";
import { SettingsProvider, resetSettingsModuleForTests } from "./SettingsProvider";
import { deviceCache } from "./controls";
import { GeneralSettingsPage } from "./pages";

const NO_ANSWER = "Couldn't list the microphones: The audio server did not answer in time.";
let fake: FakeBridge;

beforeEach(() => {
  resetSessionModuleForTests();
  resetSettingsModuleForTests();
  deviceCache.resetForTests();
  setActiveUser("user-1");
  fake = installFakeBridge({
    load_user_settings: () => ({}),
    get_launch_on_startup: () => false,
    get_hold_to_record: () => true,
    get_selected_input_device: () => null,
    list_input_devices: () => {
      throw NO_ANSWER;
    },
  });
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

// A stuck audio server makes the device list fail after a bounded wait: the page says so where the
// microphone row's description stands, and a device list arriving later puts the description back.
it("shows the audio server's failure in the microphone row until a device list arrives", async () => {
  render(
    <MemoryRouter>
      <SettingsProvider userId="user-1">
        <GeneralSettingsPage />
      </SettingsProvider>
    </MemoryRouter>,
  );
  const alert = await screen.findByRole("alert");
  expect(alert.textContent).toBe(NO_ANSWER);
  expect(screen.queryByText("Input device for voice recording")).toBeNull();

  act(() => fake.fire("audio-devices-changed", { devices: [{ id: "mic-1", name: "Desk microphone" }] }));
  await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  expect(screen.getByText("Input device for voice recording")).toBeTruthy();
});
