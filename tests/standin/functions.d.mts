// Types for the page tests that read the stand-in's helpers.
export function pngSize(base64: unknown): { width: number; height: number } | null;
export default function registerFunctions(app: unknown): void;
