// The design system of both windows: tokens (tokens.css), component styles (ui.css) and components.
import "./tokens.css";
import "./ui.css";

export { Button, cx, type ButtonProps, type ButtonVariant } from "./Button";
export { IconButton, CloseIcon, type IconButtonProps } from "./IconButton";
export { TextField, FormMessage, type TextFieldProps } from "./TextField";
export { CodeEntry } from "./CodeEntry";
export { Card } from "./Card";
export { Dialog, DIALOG_FADE_MS, type DialogProps } from "./Dialog";
export { Menu, MenuItem, MenuSeparator, MenuNote, MenuTriggerButton, stageFactor } from "./Menu";
export { Switch } from "./Switch";
export { Tooltip } from "./Tooltip";
export { GearIcon, SparkIcon } from "./icons";
export { Modal, ModalRoundButton, type ModalProps } from "./Modal";
export { Spinner, SPINNER_IMAGE } from "./Spinner";
