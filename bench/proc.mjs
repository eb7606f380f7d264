// What the CPU benchmarks read from /proc about the program under test.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";

/** Clock ticks a second, the unit of utime and stime. */
export const hz = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

/** Every process below `pid`, children before their own children. */
export function descendants(pid) {
  const out = [];
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, "utf8");
      if (Number(s.slice(s.lastIndexOf(")") + 2).split(" ")[1]) === pid) out.push(Number(d), ...descendants(Number(d)));
    } catch {}
  }
  return out;
}

/** utime + stime of a process or thread, from its stat file; 0 once it is gone. */
export function cpuTicks(statPath) {
  try {
    const s = readFileSync(statPath, "utf8");
    const a = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return Number(a[11]) + Number(a[12]);
  } catch {
    return 0;
  }
}

/** The program WebKitWebDriver started for this benchmark, and a function listing it with its WebKit processes. */
export function programUnderDriver() {
  const driver = Number(execFileSync("pgrep", ["-P", String(process.pid), "-f", "WebKitWebDriver"], { encoding: "utf8" }).trim().split("\n")[0]);
  const prog = descendants(driver).find((p) => readFileSync(`/proc/${p}/comm`, "utf8").startsWith("talvenor"));
  return { prog, all: () => [prog, ...descendants(prog)] };
}
