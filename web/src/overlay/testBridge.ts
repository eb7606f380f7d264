// A stand-in for the native bridge in the overlay's tests: records commands and emits, delivers events.
import type { NativeBridge, NativeEvent } from "../native/bridge";

export interface FakeBridge extends NativeBridge {
  calls: [string, Record<string, unknown> | undefined][];
  emitted: [string, unknown][];
  fire(event: string, payload?: unknown): void;
}

export function installFakeBridge(answers: Record<string, unknown> = {}): FakeBridge {
  const handlers = new Map<string, Set<(e: NativeEvent) => void>>();
  const b: FakeBridge = {
    calls: [],
    emitted: [],
    windowLabel: "overlay",
    invoke: async (cmd, args) => {
      b.calls.push([cmd, args]);
      if (cmd in answers) return answers[cmd];
      return null;
    },
    listen: (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    emit: async (event, payload) => {
      b.emitted.push([event, payload]);
      return null;
    },
    emitTo: async () => null,
    fire: (event, payload) => handlers.get(event)?.forEach((h) => h({ event, payload })),
  };
  window.__TALVENOR__ = b;
  return b;
}
