// What the tests of a person's path on Linux share, whatever the browser: a
// virtual display, the home that HOME_TOOL makes, the installer, the host's
// dialogs (corvelle-dialog) read back from the screen and answered with
// xdotool as the person would, each step of the
// conversation run while its dialogs are answered, and the printed account
// of every step.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { ended, parentProgram, processIds } from './procs.mjs';

const waitMs = 20_000;
const run = promisify(execFile);

const tally = { passed: 0, failed: 0 };
export function pass(name, detail) {
  console.log(`ok       ${name}: ${detail}`);
  tally.passed++;
}
export function fail(name, detail) {
  console.log(`FAIL     ${name}: ${detail}`);
  tally.failed++;
}
export function note(text) {
  console.log(`         ${text}`);
}

// Polls `probe` until it gives something other than undefined, or gives up
// after waitMs (undefined) or once `stop` holds.
export async function poll(probe, stop = () => false) {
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

// Xvfb on a display number it picks itself and reports on descriptor 3. An
// X server resets when its last client leaves, and refuses a client that
// comes meanwhile: a dialog following the previous one's end (and xdotool's)
// would then fail to open the display, so this one never resets.
async function startDisplay() {
  const args = ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '1280x1024x24'];
  const xvfb = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  xvfb.on('error', (err) => console.error(`Xvfb: ${err.message}`));
  const number = await firstLine(xvfb.stdio[3]);
  return { xvfb, display: number ? `:${number}` : null };
}

// The home HOME_TOOL made, described on its first line; it lasts until the
// tool's standard input closes.
async function makeHome(homeTool, args) {
  const tool = spawn(homeTool, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  tool.on('error', (err) => console.error(`${homeTool}: ${err.message}`));
  const line = await firstLine(tool.stdout);
  return { tool, home: line ? JSON.parse(line) : null };
}

// A dialog process that the installed host started.
function hostDialogs(installedHost) {
  const dialogs = [];
  for (const pid of processIds()) {
    try {
      if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8') !== 'corvelle-dialog\n') continue;
      if (parentProgram(pid) !== installedHost) continue;
      if (!ended(pid)) dialogs.push({ pid });
    } catch {
      // gone meanwhile
    }
  }
  return dialogs;
}

// The installer puts the dialog program beside its copy of the host; where
// it does not (yet), the test puts the one built beside the host there, and
// takes it away again before the uninstall. Returns whether it did.
export function placeDialog(installedHost, builtHost) {
  const placed = path.join(path.dirname(installedHost), 'corvelle-dialog');
  if (fs.existsSync(placed)) return false;
  fs.copyFileSync(path.join(path.dirname(builtHost), 'corvelle-dialog'), placed);
  fs.chmodSync(placed, 0o755);
  return true;
}

// Text as compared with what the screen shows: tesseract reads the words,
// not the spaces between them, and may take a 1 for an l or an I, or an O
// for a 0, in the dialog's font.
const bare = (text) => text.replace(/\s+/g, '').replace(/[1lI|]/g, '1').replace(/[0O]/g, '0');

export function expectText(got, want, what) {
  if (got !== want) throw new Error(`${what} ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

export class Desk {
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

  // Waits for the dialog `want` describes and checks what it shows. Returns
  // the dialog with its window and title, or throws what went wrong.
  async expect(want, stop) {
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
    if (!window) {
      const how = ended(dialog.pid) ? 'ended before its window showed'
        : `showed no window within ${waitMs / 1000} s`;
      throw new Error(`the "${want.title}" dialog (pid ${dialog.pid}) ${how}`);
    }
    const shownMs = Date.now() - startedAt;
    // The person looks at the window: it takes the focus (there is no window
    // manager here to give it), and "Assinar" arms a second later.
    await this.xdotool('windowfocus', '--sync', window);
    const shownAt = Date.now();
    const title = await this.xdotool('getwindowname', window);
    expectText(title, want.title, 'title');
    const text = await this.read(window);
    const missing = want.shows(this.home).filter((s) => !bare(text).includes(bare(s)));
    if (missing.length > 0) {
      throw new Error(`"${title}" does not show ${missing.join(', ')}: ${JSON.stringify(text)}`);
    }
    return { ...dialog, window, title, shownAt, shownMs };
  }

  // What the window shows, read from a picture of it at twice its size.
  async read(window) {
    const { stdout } = await run('sh', ['-c',
      'import -window "$1" -resize 200% png:- | tesseract stdin stdout 2>/dev/null', 'sh', window],
    { env: this.env });
    return stdout;
  }

  // Finds the dialog `want` describes, checks it, answers it as the person
  // would, and waits for it to go. Returns a line about it, or throws what
  // went wrong.
  async answer(want, stop) {
    const { pid, window, title, shownAt, shownMs } = await this.expect(want, stop);
    let how;
    if (want.answer === 'pin') {
      await this.xdotool('windowfocus', '--sync', window, 'type', '--delay', '200', this.pin);
      if (bare(await this.read(window)).includes(bare(this.pin))) {
        throw new Error('the PIN prompt shows the PIN');
      }
      await this.xdotool('windowfocus', '--sync', window, 'key', 'Return');
      how = `PIN typed (${this.pin.length} hidden characters), Return`;
    } else if (want.answer === 'approve') {
      // Assinar turns active a second after the window took the focus, and
      // Cancelar has it: move to Assinar once it is active.
      await sleep(Math.max(0, shownAt + 1200 - Date.now()));
      await this.xdotool('windowfocus', '--sync', window, 'key', 'Tab');
      await this.xdotool('windowfocus', '--sync', window, 'key', 'Return');
      how = 'Tab to Assinar once active, Return';
    } else {
      how = 'Escape';
      await this.xdotool('windowfocus', '--sync', window, 'key', how);
    }
    if (!(await poll(() => (ended(pid) ? true : undefined)))) {
      throw new Error(`"${title}" stayed open after ${how}`);
    }
    return `${title} (on screen after ${shownMs} ms): ${how}`;
  }
}

// Runs one step of the conversation while answering its dialogs from here:
// the step's request stays pending in the extension until they are
// answered. `call(name, input)` runs the named step in the extension and
// gives its { ok, detail }.
export async function runStep(call, desk, step, home) {
  let settled = false;
  const pending = call(step.name, home).finally(() => { settled = true; });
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
    problem = `a dialog nobody expected is open: pid ${stray[0].pid}`;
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

// Runs the steps in order until one fails; later steps build on earlier
// ones (same port, the listed identities), so they are then named, not run,
// with the names in `then`, of what the driver runs after them.
export async function runSteps(call, desk, steps, home, then = []) {
  for (const [i, step] of steps.entries()) {
    if (await runStep(call, desk, step, home)) continue;
    const rest = [...steps.slice(i + 1).map((s) => s.name), ...then];
    if (rest.length > 0) console.log(`not run  ${rest.join(', ')}`);
    return false;
  }
  return true;
}

// The environment of a person logged in with this home: the installer and
// the browser (and so the host) see it; nothing of the test signer. A
// sanitized host writes its reports into `reports` (the browser keeps the
// host's standard error to itself); other programs ignore the setting.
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

// The running processes of the installed host.
export function runningHosts(installedHost) {
  return processIds().filter((pid) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`) === installedHost && !ended(pid);
    } catch {
      return false;
    }
  });
}

// After the browser has closed: every host it started must end, and none may
// have left a sanitizer report.
export async function checkHostsEnded(installedHost, reports, browser) {
  const running = () => runningHosts(installedHost);
  const left = await poll(() => (running().length === 0 ? [] : undefined)) ?? running();
  if (left.length > 0) return fail('hosts', `running after ${browser} closed: ${left.join(', ')}`);
  const found = fs.readdirSync(reports);
  if (found.length > 0) {
    const report = fs.readFileSync(path.join(reports, found[0]), 'utf8').split('\n');
    return fail('hosts', `a host left a sanitizer report:\n${report.slice(0, 30).join('\n')}`);
  }
  pass('hosts', 'every host ended with the browser, without a sanitizer report');
}

// Runs the installer; its listed files (the "  - path" lines), or throws.
export async function installer(program, args, env) {
  try {
    const { stdout } = await run(program, args, { env });
    return stdout.split('\n').filter((l) => l.startsWith('  - ')).map((l) => l.slice(4));
  } catch (err) {
    const why = err.stderr?.trim() || err.message;
    throw new Error(`corvelle-install ${args.join(' ')} failed (${err.code}): ${why}`);
  }
}

// The uninstall step: every file the installer listed, and the folder of the
// program copy, must be gone afterwards.
export async function checkUninstall(installProgram, env, installed) {
  try {
    if (installed.placedDialog) fs.rmSync(path.join(path.dirname(installed.installedHost), 'corvelle-dialog'));
    await installer(installProgram, ['--uninstall'], env);
    const files = [...installed.listed, path.dirname(installed.installedHost)];
    const left = files.filter((f) => fs.existsSync(f));
    if (left.length > 0) throw new Error(`still there: ${left.join(', ')}`);
    pass('uninstall', 'corvelle-install --uninstall: every manifest and the program copy gone');
  } catch (err) {
    fail('uninstall', err.message);
  }
}

// Runs `body(home, env, display)` in a fresh home (HOME_TOOL run with
// `homeArgs`) on a fresh virtual display, and takes both down afterwards,
// however the body ends. Prints the run's length and tally, and gives the
// process's exit status.
export async function personRun(name, homeTool, homeArgs, body) {
  const startedAt = Date.now();
  const { xvfb, display } = await startDisplay();
  // Every dialog after that would fail to open its display.
  const early = (code, signal) => note(`Xvfb ended during the run: ${signal ?? `status ${code}`}`);
  xvfb.on('exit', early);
  const { tool, home } = await makeHome(homeTool, homeArgs);
  try {
    if (!display) return fail('display', 'Xvfb reported no display');
    pass('display', `Xvfb on ${display}`);
    if (!home) return fail('home', `${homeTool} made no home`);
    pass('home', `${home.home}`);
    const reports = path.join(path.dirname(home.home), 'sanitizer-reports');
    fs.mkdirSync(reports);
    await body(home, personEnv(home, display, reports), display, reports);
  } finally {
    const running = tool.pid !== undefined && tool.exitCode === null && tool.signalCode === null;
    const gone = running && once(tool, 'exit');
    tool.stdin.end();
    await gone;
    xvfb.off('exit', early);
    xvfb.kill();
    console.log(`${name} took ${((Date.now() - startedAt) / 1000).toFixed(1)} s`);
    console.log(`${name}: ${tally.passed} passed, ${tally.failed} failed`);
  }
}

export function exitStatus() {
  return tally.failed > 0 || tally.passed === 0 ? 1 : 0;
}
