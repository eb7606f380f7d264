#!/usr/bin/env node
// Starts the stand-in backend on loopback and prints "STANDIN_PORT=<port>" when ready.
//   node tests/standin/server.mjs [--port 0] [--host 127.0.0.1] [--project-ref NAME] [--local-answers]
// --local-answers: every voice turn no test has scripted gets a local answer (a dictation is answered
// with how much speech arrived, an assistant turn with a short streamed answer); without it such turns
// get no reply. The run command sets it.
// Environment: STANDIN_JWT_SECRET (signing secret; a fixed test secret by default),
// STANDIN_PROJECT_REF (fixed first label for the token issuer; by default the caller's host).
import { Standin } from './standin.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i >= 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  const eq = process.argv.find((a) => a.startsWith(`--${name}=`));
  return eq ? eq.slice(name.length + 3) : fallback;
}

const port = Number(arg('port', process.env.STANDIN_PORT || '0'));
const host = arg('host', '127.0.0.1');
const standin = new Standin({
  jwtSecret: process.env.STANDIN_JWT_SECRET || undefined,
  projectRef: arg('project-ref', process.env.STANDIN_PROJECT_REF || null),
  localAnswers: process.argv.includes('--local-answers'),
});

const actual = await standin.listen(port, host);
process.stdout.write(`STANDIN_PORT=${actual}\n`);
process.stderr.write(
  `[standin] listening on http://${host}:${actual}\n` +
    `[standin] SUPABASE_URL=http://localhost:${actual}\n` +
    `[standin] SUPABASE_ANON_KEY=${standin.anonKey}\n`,
);

let closing = false;
const stop = async () => {
  if (closing) return;
  closing = true;
  await standin.close();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
// A parent that starts us with a pipe on stdin may stop us by closing it.
if (process.argv.includes('--exit-on-stdin-close')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
