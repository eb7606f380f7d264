import * as RS from "@radix-ui/react-switch";

/** An on/off switch; `label` is its accessible name. */
export function Switch({
  label,
  checked,
  onToggle,
  disabled,
  busy,
  describedBy,
}: {
  label: string;
  checked: boolean;
  onToggle: () => void;
  disabled?: boolean;
  busy?: boolean;
  describedBy?: string;
}) {
  return (
    <RS.Root
      className="ui-switch"
      aria-label={label}
      aria-busy={busy || undefined}
      aria-describedby={describedBy}
      checked={checked}
      disabled={disabled}
      onCheckedChange={() => onToggle()}
    >
      <RS.Thumb className="ui-switch-thumb" />
    </RS.Root>
  );
}
