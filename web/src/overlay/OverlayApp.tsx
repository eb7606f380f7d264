export function OverlayApp() {
  return <div className="overlay-root" data-testid="overlay-ready" />;
}
