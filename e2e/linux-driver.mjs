// Follows a person's path on Linux with real parts only, a script standing in
// for the person's hands: a home with an NSS database and a SoftHSM token
// (HOME_TOOL makes it), the installer registering the host there, Chromium
// on that home's profile finding the host through the installer's manifest,
// the host's zenity dialogs on a virtual display answered with xdotool, and
// the installer removing everything again. The host runs in normal mode.
//
// Usage: node linux-driver.mjs HOST_PROGRAM INSTALLER HOME_TOOL
// Exits 0 when every step passed.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import {
  chromiumPath, ended, extensionId, hostName, launch, parentProgram, processIds, serviceWorker,
} from './browser.mjs';
import { steps } from './extension/linux-conversation.js';

const waitMs = 20_000;
const run = promisify(execFile);

const tally = { passed: 0, failed: 0 };
function pass(name, detail) {
  console.log(`ok       ${name}: ${detail}`);
  tally.passed++;
}
function fail(name, detail) {
  console.log(`FAIL     ${name}: ${detail}`);
  tally.failed++;
}
function note(text) {
  console.log(`         ${text}`);
}

// Polls `probe` until it gives something other than undefined, or gives up
// after waitMs (undefined) or once `stop` holds.
async function poll(probe, stop = () => false) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined || stop() || Date.now() > deadline) return value;
    await sleep(20);
  }
}

// The first line a child writes on the given pipe, or null if it closes or
// stays silent for waitMs.
function firstLine(stream) {
  return new Promise((resolve) => {
    let text = '';
    const timer = setTimeout(() => resolve(null), waitMs);
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.slice(0, text.indexOf('\n')));
      }
    });
    stream.on('close', () => resolve(null));
  });
}

// Xvfb on a display number it picks itself and reports on descriptor 3.
async function startDisplay() {
  const args = ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'];
  const xvfb = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  xvfb.on('error', (err) => console.error(`Xvfb: ${err.message}`));
  const number = await firstLine(xvfb.stdio[3]);
  return { xvfb, display: number ? `:${number}` : null };
}

// The home HOME_TOOL made, described on its first line; it lasts until the
// tool's standard input closes.
async function makeHome(homeTool) {
  const tool = spawn(homeTool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  tool.on('error', (err) => console.error(`${homeTool}: ${err.message}`));
  const line = await firstLine(tool.stdout);
  return { tool, home: line ? JSON.parse(line) : null };
}

// A zenity process that the installed host started, with its arguments.
function hostDialogs(installedHost) {
  const dialogs = [];
  for (const pid of processIds()) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8') !== 'zenity\n') continue;
      if (parentProgram(pid) !== installedHost) continue;
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
      if (!ended(pid)) dialogs.push({ pid, argv });
    } catch {
      // gone meanwhile
    }
  }
  return dialogs;
}

class Desk {
  constructor(display, home, installedHost) {
    this.env = { ...process.env, DISPLAY: display };
    this.home = home;
    this.pin = home.pin;
    this.installedHost = installedHost;
    this.seen = new Set();
  }

  async xdotool(...args) {
    const { stdout } = await run('xdotool', args, { env: this.env });
    return stdout.trim();
  }

  // The host's next dialog (one not answered before), or undefined when none
  // comes before `stop` holds or the wait runs out.
  nextDialog(stop) {
    const fresh = () => hostDialogs(this.installedHost).find((d) => !this.seen.has(d.pid));
    return poll(fresh, stop);
  }

  // Dialogs of the host still on the screen.
  open() {
    return hostDialogs(this.installedHost);
  }

  // Finds the dialog `want` describes, checks what it shows, answers it as
  // the person would, and waits for it to go. Returns a line about it, or
  // throws what went wrong.
  async answer(want, stop) {
    const startedAt = Date.now();
    const dialog = await this.nextDialog(stop);
    if (!dialog) throw new Error(`no "${want.title}" dialog came up`);
    this.seen.add(dialog.pid);
    const window = await poll(async () => {
      if (ended(dialog.pid)) return null;
      const found = await this.xdotool('search', '--onlyvisible', '--pid', String(dialog.pid))
        .catch(() => '');
      return found ? found.split('\n')[0] : undefined;
    });
    if (!window) throw new Error(`the "${want.title}" dialog (pid ${dialog.pid}) showed no window`);
    const shownMs = Date.now() - startedAt;
    const title = await this.xdotool('getwindowname', window);
    expectText(title, want.title, 'title');
    const text = dialog.argv.find((a) => a.startsWith('--text='))?.slice('--text='.length) ?? '';
    const missing = want.shows(this.home).filter((s) => !text.includes(s));
    if (missing.length > 0) {
      throw new Error(`"${title}" does not show ${missing.join(', ')}: ${JSON.stringify(text)}`);
    }

    let how;
    if (want.answer === 'pin') {
      if (!dialog.argv.includes('--hide-text')) throw new Error('the PIN prompt shows the PIN');
      await this.xdotool('windowfocus', '--sync', window, 'type', '--delay', '200', this.pin);
      await this.xdotool('windowfocus', '--sync', window, 'key', 'Return');
      how = `PIN typed (${this.pin.length} hidden characters), Return`;
    } else if (want.answer === 'approve') {
      // Cancelar has the focus, so Return alone refuses: move to Assinar first.
      if (!dialog.argv.includes('--default-cancel')) throw new Error('Return alone would sign');
      await this.xdotool('windowfocus', '--sync', window, 'key', 'Tab');
      await this.xdotool('windowfocus', '--sync', window, 'key', 'Return');
      how = 'Tab to Assinar, Return';
    } else {
      how = 'Escape';
      await this.xdotool('windowfocus', '--sync', window, 'key', how);
    }
    if (!(await poll(() => (ended(dialog.pid) ? true : undefined)))) {
      throw new Error(`"${title}" stayed open after ${how}`);
    }
    return `${title} (zenity ${dialog.argv[1]}, on screen after ${shownMs} ms): ${how}`;
  }
}

function expectText(got, want, what) {
  if (got !== want) throw new Error(`${what} ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// Runs one step of the conversation while answering its dialogs from here:
// the step's request stays pending in the worker until they are answered.
async function runStep(worker, desk, step, home) {
  let settled = false;
  const pending = worker
    .evaluate(([name, input]) => globalThis.runStep(name, input), [step.name, home])
    .finally(() => { settled = true; });
  const lines = [];
  let problem = null;
  try {
    for (const want of step.dialogs ?? []) lines.push(await desk.answer(want, () => settled));
  } catch (err) {
    problem = err.message;
  }
  const { ok, detail } = await pending;
  // Whatever is still up was never asked for (or never answered).
  const stray = desk.open();
  if (!problem && stray.length > 0) {
    problem = `a dialog nobody expected is open: ${JSON.stringify(stray[0].argv.slice(1, 4))}`;
  }
  if (ok && !problem) {
    pass(step.name, detail);
    for (const line of lines) note(line);
    return true;
  }
  fail(step.name, problem ?? detail);
  if (problem && !ok) note(`the extension: ${detail}`);
  return false;
}

// The environment of a person logged in with this home: the installer and
// Chromium (and so the host) see it; nothing of the test signer. A sanitized
// host writes its reports into `reports` (Chromium keeps the host's standard
// error to itself); other programs ignore the setting.
function personEnv(home, display, reports) {
  const env = {
    ...process.env, HOME: home.home, SOFTHSM2_CONF: home.softhsm2_conf, DISPLAY: display,
  };
  const unset = ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'WAYLAND_DISPLAY', 'CORVELLE_TEST_SIGNER'];
  for (const name of unset) delete env[name];
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
    env[name] = [env[name], `log_path=${path.join(reports, 'host')}`].filter(Boolean).join(':');
  }
  return env;
}

// After the browser has closed: every host it started must end, and none may
// have left a sanitizer report.
async function checkHostsEnded(installedHost, reports) {
  const running = () => processIds().filter((pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`) === installedHost && !ended(pid);
    } catch {
      return false;
    }
  });
  const left = await poll(() => (running().length === 0 ? [] : undefined)) ?? running();
  if (left.length > 0) return fail('hosts', `running after Chromium closed: ${left.join(', ')}`);
  const found = fs.readdirSync(reports);
  if (found.length > 0) {
    const report = fs.readFileSync(path.join(reports, found[0]), 'utf8').split('\n');
    return fail('hosts', `a host left a sanitizer report:\n${report.slice(0, 30).join('\n')}`);
  }
  pass('hosts', 'every host ended with the browser, without a sanitizer report');
}

// Runs the installer; its listed files (the "  - path" lines), or throws.
async function installer(program, args, env) {
  try {
    const { stdout } = await run(program, args, { env });
    return stdout.split('\n').filter((l) => l.startsWith('  - ')).map((l) => l.slice(4));
  } catch (err) {
    const why = err.stderr?.trim() || err.message;
    throw new Error(`corvelle-install ${args.join(' ')} failed (${err.code}): ${why}`);
  }
}

// The installer's manifest for Chromium: where this Chromium looks for a
// user's hosts once --user-data-dir is given (the NativeMessagingHosts folder
// inside it), which is why the profile is the home's ~/.config/chromium.
function checkInstall(home, listed, id) {
  const profile = path.join(home.home, '.config', 'chromium');
  const manifestFile = path.join(profile, 'NativeMessagingHosts', `${hostName}.json`);
  const installedHost = path.join(home.home, '.local', 'share', 'corvelle', 'corvelle-host');
  for (const file of [manifestFile, installedHost]) {
    if (!listed.includes(file)) throw new Error(`${file} is not among ${JSON.stringify(listed)}`);
  }
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  expectText(manifest.path, installedHost, 'the manifest starts');
  const origins = manifest.allowed_origins;
  if (!origins?.includes(`chrome-extension://${id}/`)) {
    throw new Error(`the manifest does not allow the extension: ${JSON.stringify(origins)}`);
  }
  fs.accessSync(installedHost, fs.constants.X_OK);
  return { listed, profile, manifestFile, installedHost };
}

async function conversation(installed, env, desk, home, id) {
  let context, worker;
  try {
    context = await launch(installed.profile, env);
    worker = await serviceWorker(context);
  } catch (err) {
    await context?.close();
    return fail('chromium', err.message);
  }
  try {
    const seenId = new URL(worker.url()).host;
    pass('chromium', `${context.browser()?.version()} (${chromiumPath})`);
    note(`--user-data-dir ${installed.profile}`);
    note(`extension ${seenId}`);
    if (seenId !== id) return fail('extension', `the ID is not ${id}, the one its key gives`);
    for (const [i, step] of steps.entries()) {
      if (await runStep(worker, desk, step, home)) continue;
      // Later steps build on this one (same port, the listed identities).
      const rest = steps.slice(i + 1).map((s) => s.name);
      if (rest.length > 0) console.log(`not run  ${rest.join(', ')}`);
      return;
    }
  } finally {
    await context.close();
  }
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length !== 3 || !args.every((a) => fs.existsSync(a))) {
    console.error('usage: node linux-driver.mjs HOST_PROGRAM INSTALLER HOME_TOOL');
    return 2;
  }
  const [hostProgram, installProgram, homeTool] = args.map((a) => path.resolve(a));
  const id = extensionId();
  const startedAt = Date.now();

  const { xvfb, display } = await startDisplay();
  const { tool, home } = await makeHome(homeTool);
  try {
    if (!display) return fail('display', 'Xvfb reported no display');
    pass('display', `Xvfb on ${display}`);
    if (!home) return fail('home', `${homeTool} made no home`);
    pass('home', `${home.home}`);
    note(`NSS database ${home.nss_db}: ${home.a1.subject} (RSA), imported with pk12util`);
    note(`SoftHSM token "${home.token}" with PIN ${home.pin}: ${home.a3.subject} (P-256)`);

    const reports = path.join(path.dirname(home.home), 'sanitizer-reports');
    fs.mkdirSync(reports);
    const env = personEnv(home, display, reports);
    let installed;
    try {
      const listed = await installer(
        installProgram, ['--host-path', hostProgram, '--extension-id', id], env);
      installed = checkInstall(home, listed, id);
      pass('install', `corvelle-install --extension-id ${id}`);
      note(`program copy ${installed.installedHost}`);
      note(`manifest     ${installed.manifestFile}`);
    } catch (err) {
      return fail('install', err.message);
    }

    await conversation(installed, env, new Desk(display, home, installed.installedHost), home, id);
    await checkHostsEnded(installed.installedHost, reports);

    try {
      await installer(installProgram, ['--uninstall'], env);
      const files = [...installed.listed, path.dirname(installed.installedHost)];
      const left = files.filter((f) => fs.existsSync(f));
      if (left.length > 0) throw new Error(`still there: ${left.join(', ')}`);
      pass('uninstall', 'corvelle-install --uninstall: every manifest and the program copy gone');
    } catch (err) {
      fail('uninstall', err.message);
    }
  } finally {
    const running = tool.pid !== undefined && tool.exitCode === null && tool.signalCode === null;
    const gone = running && once(tool, 'exit');
    tool.stdin.end();
    await gone;
    xvfb.kill();
    console.log(`linux-e2e took ${((Date.now() - startedAt) / 1000).toFixed(1)} s`);
    console.log(`linux-e2e: ${tally.passed} passed, ${tally.failed} failed`);
  }
}

process.exitCode = (await main()) ?? (tally.failed > 0 || tally.passed === 0 ? 1 : 0);
