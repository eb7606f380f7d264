// The showcase pane beside the sign-in forms: a carousel of pictures and videos listed in
// "/auth-showcase/manifest.json", or the placeholder picture when there is nothing to show.
import { useCallback, useEffect, useRef, useState } from "react";

export interface ShowcaseItem {
  src: string;
  type: "image" | "video";
}

export const showcaseTimings = { pictureMs: 20_000, videoStartMs: 1_000, afterVideoMs: 3_000, videoStallMs: 20_000, lockMs: 680 };
const PLACEHOLDER: ShowcaseItem = { src: "/auth-showcase/placeholder.svg", type: "image" };

/** The usable items of a manifest; the placeholder when none is usable. */
export function showcaseItems(manifest: unknown): ShowcaseItem[] {
  const raw = (manifest as { items?: unknown } | null)?.items;
  const items: ShowcaseItem[] = [];
  if (Array.isArray(raw)) {
    for (const it of raw) {
      const src = typeof it?.src === "string" ? it.src.trim() : "";
      if (!src) continue;
      const rel = src.replace(/^\.\//, "").replace(/^\//, "");
      const ext = rel.split(/[?#]/)[0].split(".").pop()?.toLowerCase() ?? "";
      const type = it.type === "video" || it.type === "image" ? it.type : ["mp4", "webm", "mov", "m4v"].includes(ext) ? "video" : "image";
      items.push({ src: `/auth-showcase/${rel}`, type });
    }
  }
  return items.length ? items : [PLACEHOLDER];
}

const clock = (s: number) => {
  const t = Math.max(0, Math.floor(Number.isFinite(s) ? s : 0));
  return `${Math.floor(t / 60)}:${String(t % 60).padStart(2, "0")}`;
};

function ShowcaseVideo({ item, current, onEnded, onStall, onUserPause }: { item: ShowcaseItem; current: boolean; onEnded: () => void; onStall: () => void; onUserPause: (paused: boolean) => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [playing, setPlaying] = useState(false);
  const [muted, setMuted] = useState(true);
  const [pos, setPos] = useState(0);
  const [len, setLen] = useState(0);
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    if (!current) {
      v.pause();
      return;
    }
    v.currentTime = 0;
    v.muted = true;
    setMuted(true);
    let started = false;
    const onPlaying = () => (started = true);
    v.addEventListener("playing", onPlaying);
    const start = setTimeout(() => {
      v.play().catch(() => {
        // Starting failed: the carousel moves on after the stall time.
      });
    }, showcaseTimings.videoStartMs);
    const stall = setTimeout(() => !started && onStall(), showcaseTimings.videoStallMs);
    return () => {
      clearTimeout(start);
      clearTimeout(stall);
      v.removeEventListener("playing", onPlaying);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current]);
  return (
    <div className="showcase-video">
      <video
        ref={video}
        src={item.src}
        muted={muted}
        playsInline
        preload="metadata"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={onEnded}
        onTimeUpdate={(e) => setPos(e.currentTarget.currentTime)}
        onLoadedMetadata={(e) => setLen(e.currentTarget.duration)}
      />
      {current && (
        <div className="showcase-video-controls">
          <button
            type="button"
            className="showcase-control"
            aria-label={playing ? "Pause video" : "Play video"}
            onClick={() => {
              const v = video.current;
              if (!v) return;
              if (v.paused) {
                onUserPause(false);
                void v.play().catch(() => {});
              } else {
                onUserPause(true);
                v.pause();
              }
            }}
          >
            {playing ? "❚❚" : "▶"}
          </button>
          <input
            type="range"
            aria-label="Video progress"
            min={0}
            max={len || 0}
            step={0.05}
            value={pos}
            onChange={(e) => {
              const v = video.current;
              if (v) v.currentTime = Number(e.target.value);
              setPos(Number(e.target.value));
            }}
          />
          <span className="showcase-time">
            {clock(pos)} / {clock(len)}
          </span>
          <button type="button" className="showcase-control" aria-label={muted ? "Unmute video" : "Mute video"} onClick={() => setMuted((m) => !m)}>
            {muted ? "🔇" : "🔊"}
          </button>
        </div>
      )}
    </div>
  );
}

export function Showcase() {
  const [items, setItems] = useState<ShowcaseItem[] | null>(null);
  const [index, setIndex] = useState(0);
  const [arrows, setArrows] = useState<"none" | "left" | "right">("none");
  const lockedUntil = useRef(0);
  const userPaused = useRef(false);
  const frame = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    fetch("/auth-showcase/manifest.json", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : null))
      .then(
        (m) => live && setItems(showcaseItems(m)),
        () => live && setItems([PLACEHOLDER]),
      );
    return () => {
      live = false;
    };
  }, []);

  const count = items?.length ?? 0;
  const go = useCallback(
    (to: number) => {
      if (!count || Date.now() < lockedUntil.current) return;
      lockedUntil.current = Date.now() + showcaseTimings.lockMs;
      userPaused.current = false;
      setIndex(((to % count) + count) % count);
    },
    [count],
  );

  // A picture stays its time; a video advances when it ends (or stalls), unless the user paused it.
  const current = items?.[index];
  useEffect(() => {
    if (!current || count < 2 || current.type !== "image") return;
    const t = setTimeout(() => go(index + 1), showcaseTimings.pictureMs);
    return () => clearTimeout(t);
  }, [current, count, index, go]);
  const afterVideo = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (afterVideo.current && clearTimeout(afterVideo.current)), [index]);

  if (!items) return <section className="auth-showcase" aria-label="Showcase" />;
  const at = (i: number) => (i === index ? "is-current" : i === (index + count - 1) % count ? "is-prev" : i === (index + 1) % count ? "is-next" : "is-hidden");
  return (
    <section className="auth-showcase" aria-label="Showcase">
      <div
        ref={frame}
        className="showcase-frame"
        onMouseMove={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          const x = (e.clientX - r.left) / r.width;
          let side: "none" | "left" | "right" = x < 0.28 ? "left" : x > 0.72 ? "right" : "none";
          if (side !== "none" && current?.type === "video") {
            // Over a video the arrows keep out of the band of its controls.
            const videoW = Math.min(0.76 * r.width, 580);
            const band = r.top + r.height / 2 + videoW / 1.6 / 2 - 56;
            if (e.clientY > band) side = "none";
          }
          setArrows(side);
        }}
        onMouseLeave={() => setArrows("none")}
      >
        {items.map((it, i) => (
          <div key={`${it.src}-${i}`} className={`showcase-item ${at(i)}`} aria-hidden={i !== index}>
            {it.type === "video" ? (
              <ShowcaseVideo
                item={it}
                current={i === index}
                onUserPause={(p) => (userPaused.current = p)}
                onEnded={() => {
                  if (userPaused.current) return;
                  afterVideo.current = setTimeout(() => go(i + 1), showcaseTimings.afterVideoMs);
                }}
                onStall={() => !userPaused.current && go(i + 1)}
              />
            ) : (
              <img src={it.src} alt="" draggable={false} />
            )}
          </div>
        ))}
        {count > 1 && (
          <>
            <button type="button" className={`showcase-arrow is-left${arrows === "left" ? " is-shown" : ""}`} aria-label="Previous" onClick={() => go(index - 1)}>
              ‹
            </button>
            <button type="button" className={`showcase-arrow is-right${arrows === "right" ? " is-shown" : ""}`} aria-label="Next" onClick={() => go(index + 1)}>
              ›
            </button>
          </>
        )}
      </div>
      {count > 1 && (
        <div className="showcase-dots">
          {items.map((_, i) => (
            <button key={i} type="button" className={`showcase-dot${i === index ? " is-current" : ""}`} aria-label={`Slide ${i + 1}`} aria-current={i === index || undefined} onClick={() => go(i)} />
          ))}
        </div>
      )}
    </section>
  );
}
