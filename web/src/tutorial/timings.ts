// Every duration of the first-run walkthrough, in milliseconds. Tests shorten them.
export const tutorialTimings = {
  // page changes
  pageExitMs: 420,
  pageEnterMs: 480,
  introToMeetMs: 560,
  meetExitMs: 280,
  // intro
  introSplashMs: 80,
  introOrbitMs: 640,
  introParticlesMs: 1100,
  introParticlesFadeMs: 1800,
  introPhraseEnterAtMs: 1760,
  introPhraseShownMs: 520,
  introSequenceAtMs: 2400,
  phraseMinMs: [4200, 3200, 2400, 3600] as number[],
  connectingExtraMs: 5000,
  phraseRecheckMs: 500,
  phraseExitMs: 460,
  phraseEnterMs: 520,
  phraseRestMs: 80,
  // tone step
  toneFadeOutMs: 220,
  toneFadeInMs: 320,
  // hotkeys step
  dialogCloseMs: 220,
  // playground
  sweeetMatteMs: 1680,
  toolsResetAgainMs: 450,
  cardsEnterMs: 90,
  cardStaggerMs: [40, 110, 180, 250, 320] as number[],
  stopwatchTickMs: 50,
  unlockMs: 30_000,
  // persona chat
  greetingMs: 1520,
  wordStaggerMs: 28,
  // finale
  barDelaysMs: [0, 90, 40, 140] as number[],
  barMoveMs: 980,
  finaleCoveredMs: 1120,
  finaleDoneMs: 2240,
  flushAfterMs: 120,
  // waiting for the cloud copy of a returning user's settings
  sessionSettleCapMs: 4000,
};

export type TutorialTimings = typeof tutorialTimings;
const productValues: TutorialTimings = structuredClone(tutorialTimings);

/** Puts every duration back to the product's value (tests). */
export function resetTutorialTimings(): void {
  Object.assign(tutorialTimings, structuredClone(productValues));
}
