// What the benchmarks read from /proc about the program under test: its processes, their threads' CPU
// ticks and wakes, and their memory.
import { execFileSync } from "node:child_process";
import { closeSync, openSync, readFileSync, readSync, readdirSync } from "node:fs";

/** Clock ticks a second, the unit of utime and stime. */
export const hz = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

/**
 * Name, parent, utime + stime and start time (ticks after boot) of a process or thread, from its stat file;
 * throws once it is gone.
 */
export function statOf(statPath) {
  const s = readFileSync(statPath, "utf8");
  const close = s.lastIndexOf(")");
  const f = s.slice(close + 2).split(" ");
  return { comm: s.slice(s.indexOf("(") + 1, close), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), startTicks: Number(f[19]) };
}

const allPids = () => readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number);

/** Every process below `pid`, children before their own children. */
export function descendants(pid) {
  const out = [];
  for (const p of allPids()) {
    try {
      if (statOf(`/proc/${p}/stat`).ppid === pid) out.push(p, ...descendants(p));
    } catch {}
  }
  return out;
}

/** Every process whose name matches `pattern`. */
export const processesNamed = (pattern) =>
  allPids().filter((p) => {
    try {
      return pattern.test(readFileSync(`/proc/${p}/comm`, "utf8"));
    } catch {
      return false;
    }
  });

/** utime + stime of a process or thread, from its stat file; 0 once it is gone. */
export function cpuTicks(statPath) {
  try {
    return statOf(statPath).ticks;
  } catch {
    return 0;
  }
}

/**
 * Every thread of the processes `pids`, keyed "pid/tid": the process's name (`proc`), the thread's own
 * (`comm`; a thread that was given none carries the process's), its CPU ticks and its context switches
 * (voluntary + forced: about how often it woke). A thread that ends while it is read is left out.
 */
export function threads(pids) {
  const m = new Map();
  for (const pid of pids) {
    let proc;
    let tids;
    try {
      proc = statOf(`/proc/${pid}/stat`).comm;
      tids = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const t of tids) {
      try {
        const { comm, ticks } = statOf(`/proc/${pid}/task/${t}/stat`);
        let wakes = 0;
        for (const c of readFileSync(`/proc/${pid}/task/${t}/status`, "utf8").matchAll(/ctxt_switches:\s+(\d+)/g)) wakes += Number(c[1]);
        m.set(`${pid}/${t}`, { pid, tid: Number(t), proc, comm, ticks, wakes });
      } catch {}
    }
  }
  return m;
}

/** The thread ids of a process; throws once it is gone. */
export const threadIds = (pid) => new Set(readdirSync(`/proc/${pid}/task`).map(Number));

/** A thread's time on a CPU in ns (the first field of its schedstat); null once it is gone. */
export function cpuNs(pid, tid) {
  try {
    return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]);
  } catch {
    return null;
  }
}

/**
 * The program WebKitWebDriver started for this benchmark, and a function listing it with its WebKit
 * processes. Waits up to 10 s for the program to show.
 */
export async function programUnderDriver() {
  for (let end = Date.now() + 10000; ; await new Promise((r) => setTimeout(r, 100))) {
    try {
      const driver = Number(execFileSync("pgrep", ["-P", String(process.pid), "-f", "WebKitWebDriver"], { encoding: "utf8" }).trim().split("\n")[0]);
      const prog = descendants(driver).find((p) => readFileSync(`/proc/${p}/comm`, "utf8").startsWith("talvenor"));
      if (prog) return { prog, all: () => [prog, ...descendants(prog)] };
    } catch {}
    if (Date.now() > end) throw new Error("the program under WebKitWebDriver did not show");
  }
}

/** The "Key: N kB" figures of a process's smaps_rollup (Pss, Pss_Anon, Pss_File, ...); throws once it is gone. */
export function smapsRollup(pid) {
  const out = {};
  for (const m of readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").matchAll(/^(\w+):\s+(\d+) kB/gm)) out[m[1]] = Number(m[2]);
  return out;
}

/**
 * The mappings of a process, from its smaps: address range, name ("[anonymous]" where it has none) and its
 * "Key: N kB" figures (`kB.Rss`, `kB.Pss`, ...). Throws once the process is gone.
 */
export function mappings(pid) {
  const out = [];
  let cur = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      cur = { start: parseInt(head[1], 16), end: parseInt(head[2], 16), name: head[3] || "[anonymous]", kB: {} };
      out.push(cur);
      continue;
    }
    const f = /^(\w+):\s+(\d+) kB/.exec(line);
    if (f && cur) cur.kB[f[1]] = Number(f[2]);
  }
  return out;
}

/**
 * PSS counted among `pids` alone: each resident page divided only among the processes of `pids` that map it,
 * not among every program on the machine, as PSS does. Per process, kB per mapping name. It needs the page
 * frame numbers of /proc/PID/pagemap (root); null without them. The shared zero page is not counted, as in PSS.
 */
export function pssAloneByMapping(pids) {
  const perProc = new Map();
  const count = new Map();
  for (const pid of pids) {
    const list = [];
    let fd;
    try {
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch {
      return null;
    }
    try {
      for (const r of mappings(pid)) {
        if (!r.kB.Rss) continue;
        // In steps of at most 64k pages: a mapping may reserve gigabytes of which little is resident.
        const pfns = [];
        for (let first = r.start / 4096, end = r.end / 4096; first < end; first += 65536) {
          const pages = Math.min(65536, end - first);
          const buf = Buffer.alloc(pages * 8);
          readSync(fd, buf, 0, buf.length, first * 8);
          for (let i = 0; i < pages; i++) {
            const v = buf.readBigUInt64LE(i * 8);
            if (!(v >> 63n)) continue;
            const pfn = Number(v & ((1n << 55n) - 1n));
            if (!pfn) return null;
            pfns.push(pfn);
            count.set(pfn, (count.get(pfn) ?? 0) + 1);
          }
        }
        list.push([r.name, pfns]);
      }
    } catch {
      return null;
    } finally {
      closeSync(fd);
    }
    perProc.set(pid, list);
  }
  const zero = new Set();
  try {
    const fd = openSync("/proc/kpageflags", "r");
    const b = Buffer.alloc(8);
    for (const pfn of count.keys()) {
      readSync(fd, b, 0, 8, pfn * 8);
      if ((b.readBigUInt64LE(0) >> 24n) & 1n) zero.add(pfn);
    }
    closeSync(fd);
  } catch {}
  const out = new Map();
  for (const [pid, list] of perProc) {
    const byName = new Map();
    for (const [name, pfns] of list) {
      let k = 0;
      for (const p of pfns) if (!zero.has(p)) k += 4 / count.get(p);
      byName.set(name, (byName.get(name) ?? 0) + k);
    }
    out.set(pid, byName);
  }
  return out;
}
