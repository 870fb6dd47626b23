// Drives the built host from Debian's Chromium: registers the host for the
// test extension in a fresh profile, loads the extension, runs the steps of
// extension/conversation.js in its service worker one by one, and checks the
// host's side of each step (dialogs shown, how each host process ended).
//
// With --system-manifest the profile stays without a manifest and Chromium
// finds the host through the one installed for every user of the machine,
// which must start HOST_PROGRAM and allow the test extension. Chromium then
// starts the host itself, so the host's test settings travel in Chromium's
// own environment, and the host's standard error is out of sight: how a host
// ended is not checked there, only that it ended when it should.
//
// Usage: node driver.mjs [--system-manifest] HOST_PROGRAM
// Exits 0 when every step passed.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromiumPath, extensionId, hostName, launch, serviceWorker } from './browser.mjs';
import { ended, parentProgram, processIds } from './procs.mjs';
import { steps } from './extension/conversation.js';

const systemManifestDir = '/etc/chromium/native-messaging-hosts';
const exitTimeoutMs = 10_000;

function shellQuote(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// Stands in for the Linux host's dialog program while the browser drives
// the host: it reads the request, notes that it was shown, and answers as
// the step says, from the state folder whose path it holds (the host hands
// its dialog a cleaned environment).
function fakeDialog(stateDir) {
  const d = shellQuote(stateDir);
  return `#!/bin/sh
cat >/dev/null
echo shown >>${d}/shown
case "$(cat ${d}/answer)" in
  approve) echo sign ;;
  cancel) echo cancel ;;
  hang)
    # Never answers; leaves its PID for the driver, which watches it go.
    echo $$ >${d}/open.tmp
    mv ${d}/open.tmp ${d}/open
    exec sleep 60 ;;
  *) echo 'no dialog was expected in this step' >&2; exit 2 ;;
esac
`;
}

// The host runs the dialog program beside itself: a copy of the host in
// the work folder gets the stand-in dialog beside it.
function hostWithFakeDialog(work, hostProgram) {
  const dir = path.join(work, 'host');
  fs.mkdirSync(dir);
  const host = path.join(dir, 'corvelle-host');
  fs.copyFileSync(hostProgram, host);
  fs.chmodSync(host, 0o755);
  fs.writeFileSync(path.join(dir, 'corvelle-dialog'), fakeDialog(path.join(work, 'dialog')),
    { mode: 0o755 });
  return host;
}

// The host installed for every user runs the dialog installed beside it:
// the stand-in takes its place for the run, and the original comes back.
function swapInFakeDialog(work, hostProgram) {
  const installed = path.join(path.dirname(hostProgram), 'corvelle-dialog');
  const kept = `${installed}.e2e-kept`;
  fs.renameSync(installed, kept);
  fs.writeFileSync(installed, fakeDialog(path.join(work, 'dialog')), { mode: 0o755 });
  return () => fs.renameSync(kept, installed);
}

// Chromium starts this script, which becomes the host: it sets test mode,
// notes the PID in the started file, and execs the host with its standard
// error kept. It must not wait for the host: Chromium kills only its direct
// child, and a host that outlived it would go unseen.
function writeWrapper(work, hostProgram) {
  const wrapper = path.join(work, 'host-wrapper.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh
export CORVELLE_TEST_SIGNER=1
echo $$ >>${shellQuote(path.join(work, 'started'))}
exec ${shellQuote(hostProgram)} "$@" 2>${shellQuote(work)}/host-$$.stderr
`, { mode: 0o755 });
  return wrapper;
}

// This Chromium reads a user's native-messaging manifests from the
// NativeMessagingHosts folder inside --user-data-dir (not from
// ~/.config/chromium once a user data dir is given).
function writeHostManifest(profile, wrapper, id) {
  const dir = path.join(profile, 'NativeMessagingHosts');
  fs.mkdirSync(dir);
  const file = path.join(dir, `${hostName}.json`);
  fs.writeFileSync(file, JSON.stringify({
    name: hostName,
    description: 'Corvelle host under the end-to-end test',
    path: wrapper,
    type: 'stdio',
    allowed_origins: [`chrome-extension://${id}/`],
  }, null, 2));
  return file;
}

// The manifest installed for every user, or why it cannot serve the test:
// it must start hostProgram and allow the test extension.
function checkSystemManifest(hostProgram, id) {
  const file = path.join(systemManifestDir, `${hostName}.json`);
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (err) {
    return { file, problem: `cannot read ${file}: ${err.message}` };
  }
  if (manifest.path !== hostProgram) {
    return { file, problem: `${file} starts ${manifest.path}, not ${hostProgram}` };
  }
  const origin = `chrome-extension://${id}/`;
  if (!manifest.allowed_origins?.includes(origin)) {
    return { file, problem: `${file} does not allow ${origin}` };
  }
  return { file, problem: null };
}

// The host processes started through the wrapper, from its started file,
// each with the standard error the wrapper kept.
function wrapperHosts(work) {
  return () => {
    const file = path.join(work, 'started');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').trim().split('\n').map(Number).map((pid) => ({
      pid,
      stderr: () => fs.readFileSync(path.join(work, `host-${pid}.stderr`), 'utf8'),
    }));
  };
}

// The host processes Chromium started itself: children of Chromium running
// hostProgram, noted as each scan of /proc first sees them (the driver scans
// after every step and while it waits, and every host lives past the step
// that starts it). Their standard error is not to be had.
function chromiumHosts(hostProgram) {
  const program = fs.realpathSync(hostProgram);
  const seen = [];
  return () => {
    for (const pid of processIds()) {
      if (seen.some((h) => h.pid === pid)) continue;
      try {
        if (fs.readlinkSync(`/proc/${pid}/exe`) !== program) continue;
        if (path.basename(parentProgram(pid)) !== 'chromium') continue;
      } catch {
        continue;  // gone, or not ours to look at
      }
      seen.push({ pid, stderr: () => null });
    }
    return seen;
  };
}

// The host processes that have ended so far, in the order they started, from
// hosts (wrapperHosts or chromiumHosts). Every way a host ends with a
// non-zero status leaves a line on standard error (a fatal line, or a
// sanitizer's report), so an ended host that left nothing there ended
// cleanly; stderr is null where it cannot be had.
function hostExits(hosts) {
  return hosts().filter((h) => ended(h.pid)).map((h) => ({ pid: h.pid, stderr: h.stderr() }));
}

// The PID of the dialog left open by a "hang" answer, once it is up.
async function openDialog(work) {
  const file = path.join(work, 'dialog', 'open');
  const deadline = Date.now() + exitTimeoutMs;
  while (!fs.existsSync(file) && Date.now() < deadline) await sleep(20);
  return fs.existsSync(file) ? Number(fs.readFileSync(file, 'utf8')) : 0;
}

function dialogsShown(work) {
  const file = path.join(work, 'dialog', 'shown');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').length - 1 : 0;
}

// Standard error of an ended host: nothing, or exactly one date-stamped line.
function fatalLine(stderr) {
  if (stderr === null) return '(standard error not captured)';
  if (stderr === '') return '';
  const m = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$/.exec(stderr);
  return m ? m[1] : `(not one fatal line) ${JSON.stringify(stderr)}`;
}

// The host's side of a step that has run: no dialog unless the step asked
// for one, and no host process ended unless the step ends one, as it should,
// within step.hostExit.withinMs of the step's start when that is given,
// together with any dialog left open. Without the host's standard error, its
// fatal line goes unchecked.
async function checkHostSide(work, hosts, step, exitsBefore, dialogsBefore, startedAt) {
  if (step.dialog === 'hang' && !(await openDialog(work))) return 'the dialog did not open';
  const shown = dialogsShown(work) - dialogsBefore;
  const wantShown = step.dialog ? 1 : 0;
  if (shown !== wantShown) return `${shown} dialogs shown, want ${wantShown}`;

  const wantExits = exitsBefore + (step.hostExit ? 1 : 0);
  const deadline = Date.now() + exitTimeoutMs;
  let exits = hostExits(hosts);
  while (step.hostExit && exits.length < wantExits && Date.now() < deadline) {
    await sleep(5);
    exits = hostExits(hosts);
  }
  if (exits.length < wantExits) return `the host did not end within ${exitTimeoutMs / 1000} s`;
  if (exits.length > wantExits) {
    const last = exits.at(-1);
    return `a host ended unexpectedly: ${JSON.stringify(fatalLine(last.stderr))}`;
  }
  if (!step.hostExit) return null;
  const got = fatalLine(exits.at(-1).stderr);
  if (exits.at(-1).stderr !== null && got !== step.hostExit.fatal) {
    return `host ended with standard error ${JSON.stringify(got)}, want ${JSON.stringify(step.hostExit.fatal)}`;
  }
  if (!step.hostExit.withinMs) return null;
  const hostMs = Date.now() - startedAt;
  const dialog = await openDialog(work);
  while (!ended(dialog) && Date.now() - startedAt < exitTimeoutMs) await sleep(5);
  const dialogMs = Date.now() - startedAt;
  console.log(`         host ended ${hostMs} ms and its dialog ${dialogMs} ms after the step began`);
  if (hostMs > step.hostExit.withinMs || dialogMs > step.hostExit.withinMs) {
    return `host and dialog must end within ${step.hostExit.withinMs} ms`;
  }
  return null;
}

async function runSteps(worker, work, hosts) {
  const tally = { passed: 0, failed: 0 };
  let exits = 0;
  for (const [i, step] of steps.entries()) {
    fs.writeFileSync(path.join(work, 'dialog', 'answer'), step.dialog ?? 'none');
    const dialogsBefore = dialogsShown(work);
    const startedAt = Date.now();
    const { ok, detail } = await worker.evaluate((name) => globalThis.runStep(name), step.name);
    const hostProblem = await checkHostSide(work, hosts, step, exits, dialogsBefore, startedAt);
    if (ok && !hostProblem) {
      console.log(`ok       ${step.name}: ${detail}`);
      tally.passed++;
      if (step.hostExit) exits++;
      continue;
    }
    console.log(`FAIL     ${step.name}: ${ok ? hostProblem : detail}`);
    tally.failed++;
    // Later steps build on this one (same port, same certificate).
    const rest = steps.slice(i + 1).map((s) => s.name);
    if (rest.length > 0) console.log(`not run  ${rest.join(', ')}`);
    break;
  }
  return tally;
}

async function main() {
  const args = process.argv.slice(2);
  const systemManifest = args[0] === '--system-manifest';
  if (systemManifest) args.shift();
  if (args.length !== 1 || !fs.existsSync(args[0])) {
    console.error('usage: node driver.mjs [--system-manifest] HOST_PROGRAM');
    return 2;
  }
  const hostProgram = path.resolve(args[0]);
  const id = extensionId();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvelle-e2e-'));
  const profile = path.join(work, 'profile');
  fs.mkdirSync(profile);
  fs.mkdirSync(path.join(work, 'dialog'));

  let hostManifest, manifestProblem = null, hosts, env, restoreDialog = () => {};
  if (systemManifest) {
    ({ file: hostManifest, problem: manifestProblem } = checkSystemManifest(hostProgram, id));
    hosts = chromiumHosts(hostProgram);
    env = { ...process.env, CORVELLE_TEST_SIGNER: '1' };
    if (!manifestProblem) restoreDialog = swapInFakeDialog(work, hostProgram);
  } else {
    const host = hostWithFakeDialog(work, hostProgram);
    hostManifest = writeHostManifest(profile, writeWrapper(work, host), id);
    hosts = wrapperHosts(work);
  }

  let tally = { passed: 0, failed: 1 };
  const context = await launch(profile, env);
  try {
    const worker = await serviceWorker(context);
    console.log(`chromium   ${context.browser()?.version()} (${chromiumPath})`);
    console.log(`extension  ${new URL(worker.url()).host}`);
    console.log(`manifest   ${hostManifest}`);
    console.log(`host       ${hostProgram}`);
    if (new URL(worker.url()).host !== id) {
      console.log(`FAIL     the extension's ID is not ${id}, the one its key gives`);
    } else if (manifestProblem) {
      console.log(`FAIL     ${manifestProblem}`);
    } else {
      tally = await runSteps(worker, work, hosts);
    }
  } finally {
    await context.close();
    restoreDialog();
  }
  console.log(`e2e: ${tally.passed} passed, ${tally.failed} failed`);
  if (tally.failed > 0) {
    console.log(`kept for inspection: ${work}`);
    return 1;
  }
  fs.rmSync(work, { recursive: true, force: true });
  return 0;
}

process.exitCode = await main();
