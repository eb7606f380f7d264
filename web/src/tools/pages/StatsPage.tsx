// The statistics page: rings, area charts, the streaks, the interaction counts, the feature pie and
// the last 90 days, all drawn as SVG from the metrics record.
import { Button } from "../../ui";
import { createContext, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { arc, area, curveBumpX, line, pie, type PieArcDatum } from "d3-shape";
import { PageFrame } from "../../shell/PageFrame";
import { useMetrics } from "../MetricsProvider";
import {
  activeDaysThisWeek,
  dayKey,
  formatCompactCount,
  formatDuration,
  formatNumber,
  formatWholeNumber,
  serverNow,
  wordPeriods,
  type UsageMetrics,
} from "../metrics";
import {
  HEAT_LEGEND,
  HOUR_LABELS,
  NINETY_LABEL_POINTS,
  WEEKDAY_LABELS,
  axisMax,
  dailySeries,
  dayName,
  gridValues,
  heatColor,
  heatSwatch,
  hourName,
  hourlySeries,
  lastDays,
  pieParts,
  shareWeekText,
  shortMonthDay,
  tooltipCenterX,
} from "../statsModel";
import { Flame } from "./HomePage";
import { copyText } from "../common";
import "../tools.css";

// ---- the shared tooltip ----
interface TipApi {
  show: (key: string, lines: string[], x: number, y: number) => void;
  hide: () => void;
}
const TipContext = createContext<TipApi>({ show: () => {}, hide: () => {} });

function TooltipLayer({ children }: { children: ReactNode }) {
  const [tip, setTip] = useState<{ key: string; lines: string[]; x: number; y: number; visible: boolean }>({ key: "", lines: [], x: 0, y: 0, visible: false });
  const [width, setWidth] = useState(0);
  const ref = useRef<HTMLDivElement>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const swapTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const current = useRef(tip);
  current.current = tip;
  useLayoutEffect(() => {
    if (ref.current) setWidth(ref.current.offsetWidth);
  }, [tip.lines]);
  useEffect(
    () => () => {
      if (hideTimer.current) clearTimeout(hideTimer.current);
      if (swapTimer.current) clearTimeout(swapTimer.current);
    },
    [],
  );
  const api = useMemo<TipApi>(
    () => ({
      show: (key, lines, x, y) => {
        if (hideTimer.current) clearTimeout(hideTimer.current);
        hideTimer.current = null;
        const cur = current.current;
        if (cur.visible && cur.key !== key && cur.lines.length > 0) {
          // The old text fades out; the new one comes in after 160 ms.
          setTip({ ...cur, x, y, visible: false });
          if (swapTimer.current) clearTimeout(swapTimer.current);
          swapTimer.current = setTimeout(() => setTip((t) => ({ ...t, key, lines, visible: true })), 160);
          current.current = { ...cur, key, x, y };
          return;
        }
        if (swapTimer.current && cur.key === key) {
          setTip((t) => ({ ...t, x, y }));
          return;
        }
        setTip({ key, lines, x, y, visible: true });
      },
      hide: () => {
        if (swapTimer.current) clearTimeout(swapTimer.current);
        swapTimer.current = null;
        setTip((t) => ({ ...t, visible: false }));
        if (hideTimer.current) clearTimeout(hideTimer.current);
        hideTimer.current = setTimeout(() => setTip((t) => ({ ...t, key: "", lines: [] })), 180);
      },
    }),
    [],
  );
  const x = tooltipCenterX(tip.x, width, typeof window === "undefined" ? 1000 : window.innerWidth);
  return (
    <TipContext.Provider value={api}>
      {children}
      {tip.lines.length > 0 && (
        <div ref={ref} role="tooltip" data-testid="stats-tooltip" className={`stats-tooltip${tip.visible ? "" : " is-hidden"}`} style={{ left: x, top: tip.y - 10 }}>
          {tip.lines.map((l, i) => (
            <div key={i}>{l}</div>
          ))}
        </div>
      )}
    </TipContext.Provider>
  );
}

// ---- area chart ----
const CHART_H = 168;
const INSET = { top: 14, right: 12, bottom: 28, left: 44 };

interface Series {
  name: string;
  color: string;
  values: number[];
}

function useWidth(initial = 640) {
  const ref = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(initial);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => {
      const w = el.clientWidth;
      if (w > 0) setWidth(w);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return { ref, width };
}

let gradientSeq = 0;

export function AreaChart({
  title,
  series,
  labels,
  pointNames,
  value,
  axis,
  emptyMax,
}: {
  title: string;
  series: Series[];
  labels: (string | undefined)[];
  pointNames: string[];
  value: (v: number) => string;
  axis: (v: number) => string;
  emptyMax: number;
}) {
  const { ref, width } = useWidth();
  const tip = useContext(TipContext);
  const [hover, setHover] = useState<number | null>(null);
  const ids = useMemo(() => series.map(() => `stats-grad-${++gradientSeq}`), [series.length]); // eslint-disable-line react-hooks/exhaustive-deps
  const n = labels.length;
  const max = axisMax(series.flatMap((s) => s.values), emptyMax);
  const plotW = Math.max(1, width - INSET.left - INSET.right);
  const plotH = CHART_H - INSET.top - INSET.bottom;
  const bottom = INSET.top + plotH;
  const x = (i: number) => INSET.left + (n <= 1 ? plotW / 2 : (i * plotW) / (n - 1));
  const y = (v: number) => INSET.top + plotH * (1 - Math.max(0, v) / max);
  const lineGen = line<number>()
    .x((_, i) => x(i))
    .y((v) => y(v))
    .curve(curveBumpX);
  const areaGen = area<number>()
    .x((_, i) => x(i))
    .y0(bottom)
    .y1((v) => y(v))
    .curve(curveBumpX);
  const onMove = (e: React.MouseEvent<SVGSVGElement>) => {
    const box = e.currentTarget.getBoundingClientRect();
    const px = e.clientX - box.left;
    const i = n <= 1 ? 0 : Math.max(0, Math.min(n - 1, Math.round(((px - INSET.left) / plotW) * (n - 1))));
    setHover(i);
    tip.show(`${title}:${i}`, [pointNames[i], ...series.map((s) => `${s.name}: ${value(s.values[i] ?? 0)}`)], e.clientX, e.clientY);
  };
  return (
    <div className="stats-chart" ref={ref}>
      <p className="stats-chart-title">{title}</p>
      <svg
        width={width}
        height={CHART_H}
        role="img"
        aria-label={title}
        onMouseMove={onMove}
        onMouseLeave={() => {
          setHover(null);
          tip.hide();
        }}
      >
        <defs>
          {series.map((s, k) => (
            <linearGradient key={ids[k]} id={ids[k]} x1="0" y1="0" x2="0" y2="1">
              <stop offset="0" stopColor={s.color} stopOpacity={0.35} />
              <stop offset="1" stopColor={s.color} stopOpacity={0.04} />
            </linearGradient>
          ))}
        </defs>
        {gridValues(max).map((g) => (
          <g key={g} className="stats-grid-line">
            <line x1={INSET.left} x2={INSET.left + plotW} y1={y(g)} y2={y(g)} stroke="rgba(255,255,255,0.14)" strokeDasharray="3 4" />
            <text x={INSET.left - 6} y={y(g)} textAnchor="end" dominantBaseline="middle" fontSize="10" fill="rgba(255,255,255,0.6)">
              {axis(g)}
            </text>
          </g>
        ))}
        {labels.map((l, i) =>
          l ? (
            <text key={i} x={x(i)} y={CHART_H - 8} textAnchor="middle" fontSize="10" fill="rgba(255,255,255,0.6)">
              {l}
            </text>
          ) : null,
        )}
        {series.map((s, k) =>
          n === 1 ? (
            <path key={s.name} d={`M${x(0) - 2},${y(s.values[0] ?? 0)}H${x(0) + 2}`} stroke={s.color} strokeWidth={2} data-series={s.name} />
          ) : (
            <g key={s.name} data-series={s.name}>
              <path d={areaGen(s.values) ?? ""} fill={`url(#${ids[k]})`} />
              <path d={lineGen(s.values) ?? ""} fill="none" stroke={s.color} strokeWidth={2} />
            </g>
          ),
        )}
        {hover !== null && (
          <g className="stats-hover">
            <line x1={x(hover)} x2={x(hover)} y1={INSET.top} y2={bottom} stroke="rgba(255,255,255,0.35)" />
            {series.map((s) => (
              <circle key={s.name} cx={x(hover)} cy={y(s.values[hover] ?? 0)} r={3.5} fill={s.color} />
            ))}
          </g>
        )}
      </svg>
      <div className="stats-legend">
        {series.map((s) => (
          <span key={s.name}>
            <span className="stats-legend-dot" style={{ background: s.color }} />
            {s.name}
          </span>
        ))}
      </div>
    </div>
  );
}

// ---- ring ----
export function Ring({ value, max, color, text, caption }: { value: number; max: number; color: string; text: string; caption: string }) {
  const size = 140;
  const track = 8;
  const r = (size - track) / 2;
  const circ = 2 * Math.PI * r;
  const frac = max > 0 ? Math.min(1, Math.max(0, value / max)) : 0;
  return (
    <div className="stats-ring">
      <svg width={size} height={size} aria-hidden="true">
        <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="rgba(255,255,255,0.1)" strokeWidth={track} />
        <circle
          className="stats-ring-fill"
          data-fraction={frac}
          cx={size / 2}
          cy={size / 2}
          r={r}
          fill="none"
          stroke={color}
          strokeWidth={track}
          strokeLinecap="round"
          strokeDasharray={circ}
          strokeDashoffset={circ * (1 - frac)}
          transform={`rotate(-90 ${size / 2} ${size / 2})`}
        />
      </svg>
      <div className="stats-ring-label">
        <span className="stats-ring-value">{text}</span>
        <span className="stats-ring-caption">{caption}</span>
      </div>
    </div>
  );
}

// ---- pie ----
function FeaturePie({ usage }: { usage: Parameters<typeof pieParts>[0] }) {
  const tip = useContext(TipContext);
  const parts = pieParts(usage);
  const R = 92;
  if (parts.total === 0) {
    return (
      <div className="stats-pie is-empty">
        <svg width={R * 2} height={R * 2} aria-hidden="true">
          <circle cx={R} cy={R} r={R} fill="rgba(255,255,255,0.12)" />
        </svg>
        <p className="stats-note">Use dictation, assistant, and add/remove your own dictionary entries — your mix appears here.</p>
      </div>
    );
  }
  const arcs = pie<(typeof parts.slices)[number]>()
    .sort(null)
    .value((d) => d.count)(parts.slices);
  const arcGen = arc<PieArcDatum<(typeof parts.slices)[number]>>().innerRadius(0).outerRadius(R);
  const hoverOf = (d: (typeof parts.slices)[number]) => (e: React.MouseEvent) => {
    const p = parts.rows.find((r) => r.key === d.key)!.percent;
    tip.show(`pie:${d.key}`, [d.label, `${d.count} interactions`, `${p}%`], e.clientX, e.clientY);
  };
  return (
    <div className="stats-pie">
      <svg width={R * 2} height={R * 2} role="img" aria-label="AI feature mix" onMouseLeave={() => tip.hide()}>
        <g transform={`translate(${R},${R})`}>
          {parts.disc ? (
            <circle r={R} fill={parts.disc.color} data-slice={parts.disc.key} onMouseMove={hoverOf(parts.disc)} />
          ) : (
            arcs.map((a) => <path key={a.data.key} d={arcGen(a) ?? ""} fill={a.data.color} data-slice={a.data.key} onMouseMove={hoverOf(a.data)} />)
          )}
        </g>
      </svg>
      <ul className="stats-pie-legend">
        {parts.rows.map((r) => (
          <li key={r.key}>
            <span className="stats-legend-dot" style={{ background: r.color }} />
            {r.label} {r.percent}% • {r.count}
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- heat map ----
function HeatMap({ keys, values }: { keys: string[]; values: number[] }) {
  const { ref, width } = useWidth();
  const tip = useContext(TipContext);
  const cols = Math.max(1, Math.floor((width + 6) / (22 + 6)));
  const m = Math.max(1, ...values);
  return (
    <div ref={ref}>
      <p className="stats-chart-title">Last 90 days</p>
      <div className="stats-heatmap" style={{ gridTemplateColumns: `repeat(${cols}, minmax(22px, 1fr))` }} onMouseLeave={() => tip.hide()}>
        {keys.map((k, i) => (
          <div
            key={k}
            className="stats-heat-cell"
            data-day={k}
            style={{ background: heatColor(values[i], m) }}
            onMouseMove={(e) => tip.show(`heat:${k}`, [k, `${formatDuration(values[i])} saved`], e.clientX, e.clientY)}
          />
        ))}
      </div>
      <div className="stats-legend">
        <span>Less</span>
        {HEAT_LEGEND.map((c) => (
          <span key={c} className="stats-heat-cell" style={{ width: 12, height: 12, display: "inline-block", background: heatSwatch(c) }} />
        ))}
        <span>More</span>
      </div>
    </div>
  );
}

// ---- the page ----
const C = {
  todaySecs: "rgba(52,211,153,0.95)",
  yesterdaySecs: "rgba(248,113,113,0.92)",
  todayWords: "rgba(96,165,250,0.95)",
  yesterdayWords: "rgba(251,146,60,0.92)",
};

export function StatsPage() {
  const { metrics: m, reconcileMetrics } = useMetrics();
  const [label, setLabel] = useState("Share My Week");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    reconcileMetrics();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const share = async () => {
    const text = shareWeekText(formatDuration(m.weeklyTimeSavedSecs), activeDaysThisWeek(m.heatmap, serverNow(), m.activityByDay));
    if (!(await copyText(text))) return;
    setLabel("Copied — share your week!");
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setLabel("Share My Week"), 3200);
  };
  return (
    <PageFrame title="Statistics">
      <TooltipLayer>
        <StatsPageBody metrics={m} shareLabel={label} onShare={() => void share()} />
      </TooltipLayer>
    </PageFrame>
  );
}

interface ComparisonProps {
  title: string;
  /** Today's and this week's figures, and the ones before each. */
  totals: { day: number; prevDay: number; week: number; prevWeek: number };
  hours: { today: number[]; yesterday: number[] };
  days: { thisWeek: number[]; lastWeek: number[] };
  /** The rings' colours: today's, this week's. */
  rings: [string, string];
  /** What the figure is, before "today" / "this week" under a ring. */
  caption: string;
  colors: { current: string; before: string };
  format: (v: number) => string;
  axis: (v: number) => string;
  emptyMax: number;
  axes: { hourLabels: (string | undefined)[]; hourNames: string[]; dayNames: string[] };
}

/** A wide card comparing today with yesterday and this week with last week: ring, "vs." line and chart each. */
function ComparisonCard({
  title,
  totals: { day, prevDay, week, prevWeek },
  hours,
  days,
  rings,
  caption,
  colors,
  format,
  axis,
  emptyMax,
  axes: { hourLabels, hourNames, dayNames },
}: ComparisonProps) {
  const halves = [
    { heading: "Today", since: "yesterday", chart: "Hourly · today vs yesterday", names: ["Today", "Yesterday"], labels: hourLabels, pointNames: hourNames,
      half: { value: day, previous: prevDay, current: hours.today, before: hours.yesterday, ringColor: rings[0], caption: `${caption} today` } },
    { heading: "This week", since: "last week", chart: "Daily · this week vs last week", names: ["This week", "Last week"], labels: WEEKDAY_LABELS, pointNames: dayNames,
      half: { value: week, previous: prevWeek, current: days.thisWeek, before: days.lastWeek, ringColor: rings[1], caption: `${caption} this week` } },
  ];
  return (
    <section className="stats-card is-wide" aria-label={title}>
      <h2>{title}</h2>
      <div className="stats-halves">
        {halves.map(({ heading, since, chart, names, labels, pointNames, half }) => (
          <div className="stats-half" key={heading}>
            <h3>{heading}</h3>
            <Ring value={half.value} max={Math.max(half.value, half.previous, 1)} color={half.ringColor} text={format(half.value)} caption={half.caption} />
            <p className="stats-vs">
              vs. {format(half.previous)} {since}
            </p>
            <AreaChart
              title={chart}
              series={[
                { name: names[0], color: colors.current, values: half.current },
                { name: names[1], color: colors.before, values: half.before },
              ]}
              labels={labels}
              pointNames={pointNames}
              value={format}
              axis={axis}
              emptyMax={emptyMax}
            />
          </div>
        ))}
      </div>
    </section>
  );
}

/** The page's content for a metrics record. */
export function StatsPageBody({ metrics: m, shareLabel: label = "Share My Week", onShare = () => {} }: { metrics: UsageMetrics; shareLabel?: string; onShare?: () => void }) {
  const now = serverNow();
  const today = dayKey(now);
  const hourSecs = hourlySeries(m.hourlyByDay, m.heatmap, today);
  const hourWords = hourlySeries(m.hourlyWordsByDay, m.wordsByDay, today);
  const daySecs = dailySeries(m.heatmap, today);
  const dayWords = dailySeries(m.wordsByDay, today);
  const words = wordPeriods(m.wordsByDay, now);
  const ninety = lastDays(m.heatmap, today);
  const hourLabels = Array.from({ length: 24 }, (_, h) => HOUR_LABELS[h]);
  const hourNames = Array.from({ length: 24 }, (_, h) => hourName("Today", h));
  const dayNames = daySecs.thisWeekKeys.map((k) => dayName(k, today));
  const axes = { hourLabels, hourNames, dayNames };
  const ninetyLabels = ninety.keys.map((k, i) => (NINETY_LABEL_POINTS.includes(i) ? shortMonthDay(k) : undefined));
  const ninetyNames = ninety.keys.map((k) => dayName(k, today));
  const comparisons: Omit<ComparisonProps, "axes">[] = [
    { title: "Productivity", caption: "saved", format: formatDuration, axis: formatDuration, emptyMax: 60, hours: hourSecs, days: daySecs,
      totals: { day: m.dailyTimeSavedSecs, prevDay: m.prevDayTimeSavedSecs, week: m.weeklyTimeSavedSecs, prevWeek: m.prevWeekTimeSavedSecs },
      rings: ["rgba(52,211,153,0.92)", "rgba(255,223,62,0.8)"], colors: { current: C.todaySecs, before: C.yesterdaySecs } },
    { title: "Words Spoken", caption: "words", format: formatWholeNumber, axis: formatCompactCount, emptyMax: 10, hours: hourWords, days: dayWords,
      totals: { day: words.todayWords, prevDay: words.yesterdayWords, week: words.weeklyWords, prevWeek: words.prevWeekWords },
      rings: ["rgba(96,165,250,0.95)", "rgba(167,139,250,0.92)"], colors: { current: C.todayWords, before: C.yesterdayWords } },
  ];
  return (
        <div className="stats-page" data-testid="stats-page">
          <div className="stats-head">
            <Button variant="primary" size="sm" className="stats-share" onClick={onShare}>
              {label}
            </Button>
          </div>
          <div className="stats-grid">
            {comparisons.map((c) => (
              <ComparisonCard key={c.title} {...c} axes={axes} />
            ))}
            <section className="stats-card" aria-label="Streak">
              <h2>Streak</h2>
              <div className="stats-streaks">
                <div className="stats-streak">
                  <Flame id="stats-flame-now" />
                  <span className="stats-ring-value" data-testid="stats-streak">
                    {m.streak}
                  </span>
                  <span className="stats-ring-caption">Day Streak</span>
                </div>
                <div className="stats-streak">
                  <Flame id="stats-flame-best" from="#7c3aed" to="#c4b5fd" />
                  <span className="stats-ring-value" data-testid="stats-best-streak">
                    {m.bestStreak}
                  </span>
                  <span className="stats-ring-caption">Best Streak</span>
                </div>
              </div>
            </section>
            <section className="stats-card" aria-label="Interactions">
              <h2>Interactions</h2>
              <p className="stats-note">Voice (assistant + dictation), reminders, dictionary, scratchpad, and related actions.</p>
              <p className="stats-note">Weekly count resets every Sunday.</p>
              <p data-testid="stats-interactions">
                {formatNumber(m.totalInteractions)} lifetime · {formatNumber(m.weeklyInteractions)} this week
              </p>
            </section>
            <section className="stats-card is-wide" aria-label="AI feature mix">
              <h2>AI feature mix</h2>
              <FeaturePie usage={m.featureUsage} />
            </section>
            <section className="stats-card is-wide" aria-label="Last 90 days">
              <HeatMap keys={ninety.keys} values={ninety.values} />
              <AreaChart
                title="Time saved · last 90 days"
                series={[{ name: "Time saved", color: C.todaySecs, values: ninety.values }]}
                labels={ninetyLabels}
                pointNames={ninetyNames}
                value={formatDuration}
                axis={formatDuration}
                emptyMax={60}
              />
            </section>
          </div>
        </div>
        );
}
