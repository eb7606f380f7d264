// A fake native bridge for unit tests: answers commands through a table of handlers and records
// every call and emitted event.
import type { NativeEvent } from "../native/bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  fire(event: string, payload?: unknown): void;
  named(cmd: string): Record<string, unknown>[];
}

export function installFakeBridge(handlers: Record<string, Handler> = {}, windowLabel = "main"): FakeBridge {
  const listeners = new Map<string, Set<(e: NativeEvent) => void>>();
  const fake: FakeBridge = {
    calls: [],
    handlers,
    fire(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, payload });
    },
    named: (cmd) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
  window.__TALVENOR__ = {
    windowLabel,
    invoke: async (cmd, args) => {
      fake.calls.push({ cmd, args: args ?? {} });
      const h = fake.handlers[cmd];
      return h ? h(args ?? {}) : null;
    },
    listen: (event, h) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(h);
      return () => listeners.get(event)?.delete(h);
    },
    emit: async (event, payload) => {
      fake.calls.push({ cmd: `emit:${event}`, args: (payload ?? {}) as Record<string, unknown> });
      return null;
    },
    emitTo: async () => null,
  };
  return fake;
}

export function removeFakeBridge(): void {
  delete window.__TALVENOR__;
}
