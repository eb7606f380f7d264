// Speed of the tools' hot paths on a year of metrics: `cd web && npx vitest bench --run src/tools/tools.bench.ts`.
import { bench, describe } from "vitest";
import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { applyVoicePrompts, dayKey, defaultMetrics, type UsageMetrics } from "./metrics";
import { addPromptTo, type StoredPrompt } from "./quorModel";
import { TimerCard } from "./pages/TimerParts";
import type { Timer } from "./timersModel";

const DAY = 86_400_000;
const now = Date.now();

function yearOfMetrics(): UsageMetrics {
  const m = defaultMetrics();
  const hourly: Record<string, number[]> = {};
  const words: Record<string, number[]> = {};
  for (let i = 0; i < 365; i++) {
    const k = dayKey(now - i * DAY);
    m.heatmap[k] = 100 + i;
    m.wordsByDay[k] = 200 + i;
    m.activityByDay[k] = 3;
    hourly[k] = Array.from({ length: 24 }, (_, h) => h);
    words[k] = Array.from({ length: 24 }, (_, h) => 2 * h);
  }
  m.hourlyByDay = hourly;
  m.hourlyWordsByDay = words;
  m.voicePromptIds = Object.fromEntries(Array.from({ length: 5000 }, (_, i) => [`id-${i}`, now - DAY * 300 + i]));
  return m;
}

const record = yearOfMetrics();
const prompts = Array.from({ length: 500 }, (_, i) => ({ id: `t-${i}`, text: "one two three four five", mode: i % 2 ? "assistant" : "dictation", createdAt: now - i * 60_000, aiOutput: "six seven" }));
const stored: StoredPrompt[] = Array.from({ length: 5000 }, (_, i) => ({ id: `p-${i}`, text: `prompt ${i}`, timeLabel: "9.05 am", createdAt: now - i * 1000 }));

const running: Timer[] = Array.from({ length: 20 }, (_, i) => ({ id: `timer-${i}`, totalMs: 600_000, remainingMs: 600_000 - i * 1000, startedAt: now - 5000, status: "running" }));
const noop = () => {};
const actions = { pauseTimer: noop, resumeTimer: noop, resetTimer: noop, dismissTimerRing: noop, removeTimer: noop };

describe("tools", () => {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  let frame = 0;
  const cards = (at: number) => createElement("div", null, ...running.map((t) => createElement(TimerCard, { key: t.id, timer: t, now: at, actions })));
  flushSync(() => root.render(cards(now)));
  bench("one frame of the timer page: twenty running timer cards updated in the DOM (target < 2 ms)", () => {
    frame += 16;
    flushSync(() => root.render(cards(now + frame)));
  });
  bench("syncTodayVoiceStats: 500 prompts on a year of metrics (target < 20 ms)", () => {
    applyVoicePrompts(record, prompts, now, true);
  });
  const counted = applyVoicePrompts(record, prompts, now, true);
  bench("syncTodayVoiceStats: the same 500 prompts again, nothing new (target < 20 ms)", () => {
    applyVoicePrompts(counted, prompts, now, true);
  });
  bench("addTodayPrompt with 5,000 stored prompts (target < 5 ms)", () => {
    addPromptTo(stored, "a new prompt", { id: "new-one", createdAt: now }, now);
  });
  bench("statistics page markup for a year of metrics (target < 100 ms)", async () => {
    const { StatsPageBody } = await import("./pages/StatsPage");
    renderToString(createElement(StatsPageBody, { metrics: record }));
  });
});
