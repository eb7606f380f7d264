// Rules of the delete-account confirmation.
import type { User } from "@supabase/supabase-js";

/** The password reversed, keeping every other character (positions 0, 2, 4, … of the reversed text). */
export function reversedSkip(password: string): string {
  return Array.from(password)
    .reverse()
    .filter((_, i) => i % 2 === 0)
    .join("");
}

/** An account has a password when one of its identities, or its provider list, names "email". */
export function accountHasPassword(user: Pick<User, "identities" | "app_metadata"> | null | undefined): boolean {
  if (!user) return false;
  if (user.identities?.some((i) => i.provider === "email")) return true;
  const providers = (user.app_metadata?.providers ?? []) as unknown[];
  return providers.includes("email") || user.app_metadata?.provider === "email";
}

