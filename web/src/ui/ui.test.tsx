// The design system's behaviour that pages rely on: dialogs and menus close on Escape and give the focus
// back, the code entry moves on by itself and completes, switches and icon buttons carry their names.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button, CodeEntry, Dialog, IconButton, Menu, MenuItem, MenuTriggerButton, Modal, Switch, TextField } from ".";

function DialogHarness({ dismissible = true }: { dismissible?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button onClick={() => setOpen(true)}>Open</Button>
      <Dialog open={open} onClose={() => setOpen(false)} title="Log out?" dismissible={dismissible} actions={<Button>Cancel</Button>}>
        <p>Body text</p>
      </Dialog>
    </>
  );
}

function ModalHarness() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Button onClick={() => setOpen(true)}>Open</Button>
      <Button>Elsewhere</Button>
      {open && (
        <Modal label="New Timer" closing={false} onBackdrop={() => setOpen(false)} onEscape={() => setOpen(false)}>
          <input aria-label="h" />
          <Button>Add</Button>
        </Modal>
      )}
    </>
  );
}

afterEach(cleanup);

describe("design system", () => {
  it("a dialog has its title as name, a close button inside, and closes on Escape unless busy", async () => {
    render(<DialogHarness />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog", { name: "Log out?" });
    expect(dialog).toContainElement(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it("a modal takes the focus, keeps it inside while open, has a backdrop that closes it and gives the focus back", async () => {
    render(<ModalHarness />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog", { name: "New Timer" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("h")));
    // The page behind cannot take the focus while the modal is open.
    act(() => screen.getByRole("button", { name: "Elsewhere", hidden: true }).focus());
    expect(dialog).toContainElement(document.activeElement as HTMLElement);
    expect(dialog).toContainElement(screen.getByRole("button", { name: "Close overlay" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(opener));
    fireEvent.click(opener);
    fireEvent.click(await screen.findByRole("button", { name: "Close overlay" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a dialog that is not dismissible stays open on Escape", async () => {
    render(<DialogHarness dismissible={false} />);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await screen.findByRole("dialog");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();
  });

  it("a menu opens from its trigger, marks the choice, and closes on Escape", async () => {
    const chose = vi.fn<(tone: string) => void>();
    render(
      <Menu label="Tones" trigger={<MenuTriggerButton label="Tone">Formal</MenuTriggerButton>}>
        <MenuItem checked onSelect={() => chose("Formal")}>Formal</MenuItem>
        <MenuItem checked={false} onSelect={() => chose("Casual")}>Casual</MenuItem>
      </Menu>,
    );
    const trigger = screen.getByRole("button", { name: "Tone" });
    fireEvent.keyDown(trigger, { key: "Enter" });
    const menu = await screen.findByRole("menu", { name: "Tones", hidden: true });
    expect(screen.getByRole("menuitemcheckbox", { name: "Formal", hidden: true })).toHaveAttribute("aria-checked", "true");
    fireEvent.keyDown(menu, { key: "Escape" });
    expect(screen.queryByRole("menu", { hidden: true })).toBeNull();
  });

  it("the code entry focuses its first box, moves on as digits are typed, takes a paste and completes", () => {
    const complete = vi.fn();
    function Harness() {
      const [v, setV] = useState<string[]>([]);
      return <CodeEntry value={v} onChange={setV} onComplete={complete} />;
    }
    render(<Harness />);
    const boxes = screen.getAllByRole("textbox");
    const values = () => boxes.map((x) => (x as HTMLInputElement).value).join(",");
    expect(document.activeElement).toBe(boxes[0]);
    fireEvent.change(boxes[0], { target: { value: "4" } });
    expect(document.activeElement).toBe(boxes[1]);
    // Typing a digit moves on, also the digit a box already holds.
    fireEvent.keyDown(boxes[1], { key: "7" });
    expect(document.activeElement).toBe(boxes[2]);
    fireEvent.keyDown(boxes[1], { key: "7" });
    expect(values()).toBe("4,7,,,,");
    expect(document.activeElement).toBe(boxes[2]);
    // Backspace in an empty box clears the one before and moves there.
    fireEvent.keyDown(boxes[2], { key: "Backspace" });
    expect(document.activeElement).toBe(boxes[1]);
    fireEvent.keyDown(boxes[1], { key: "Backspace" });
    expect(document.activeElement).toBe(boxes[0]);
    expect(values()).toBe(",,,,,");
    fireEvent.paste(boxes[0], { clipboardData: { getData: () => "code: 12 34 567 x" } });
    expect(boxes.map((b) => (b as HTMLInputElement).value).join("")).toBe("123456");
    expect(document.activeElement).toBe(boxes[5]);
    expect(complete).toHaveBeenCalledWith("123456");
  });

  it("fields, switches and icon buttons carry accessible names; a field's error is tied to it", () => {
    const toggle = vi.fn();
    render(
      <>
        <TextField label="Email" error="Email is required." />
        <Switch label="Launch on Startup" checked={false} onToggle={toggle} />
        <IconButton label="Settings">⚙</IconButton>
      </>,
    );
    const field = screen.getByLabelText("Email");
    expect(field).toHaveAttribute("aria-invalid", "true");
    expect(field).toHaveAccessibleDescription("Email is required.");
    act(() => screen.getByRole("switch", { name: "Launch on Startup" }).click());
    expect(toggle).toHaveBeenCalledOnce();
    expect(screen.getByRole("button", { name: "Settings" })).toBeInTheDocument();
  });
});
