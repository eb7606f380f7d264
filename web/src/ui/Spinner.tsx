// The busy spinner of both windows: the start-up spinner image, turning once a second.
export const SPINNER_IMAGE = "/assets/startup-spinner.png";

/**
 * A turning spinner. With `label` it is a status that assistive technology announces ("Loading");
 * without, it only decorates a control that says it is busy itself.
 */
export function Spinner({ size = 20, label, className }: { size?: number; label?: string; className?: string }) {
  const image = <img className="ui-busy-spinner-image" src={SPINNER_IMAGE} width={size} height={size} alt="" draggable={false} />;
  return label ? (
    <span role="status" aria-label={label} className={className ? `ui-busy-spinner ${className}` : "ui-busy-spinner"}>
      {image}
    </span>
  ) : (
    <span aria-hidden="true" className={className ? `ui-busy-spinner ${className}` : "ui-busy-spinner"}>
      {image}
    </span>
  );
}
