// Follows a person's path on Linux in Firefox, with real parts only, a
// script standing in for the person's hands: a home whose Firefox profile
// database holds an imported identity and a SoftHSM token (HOME_TOOL makes
// them before Firefox first starts, as a person's imports leave them), the
// installer registering the host for Firefox there, Debian's Firefox ESR on
// that profile with the test add-on, finding the host through the
// installer's manifest, the host's dialogs (corvelle-dialog) on a virtual display
// answered with xdotool, the add-on leaving while a dialog is open, and the
// installer removing everything again. The host runs in normal mode.
//
// Usage: node firefox-driver.mjs HOST_PROGRAM INSTALLER HOME_TOOL
// Exits 0 when every step passed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import puppeteer from 'puppeteer-core';

import {
  checkHostsEnded, checkUninstall, Desk, exitStatus, expectText, fail, installer, note, pass,
  personRun, placeDialog, poll, runSteps,
} from './desk.mjs';
import { hangupSteps, steps } from './extension/linux-conversation.js';
import { ended, parentId } from './procs.mjs';

const firefoxPath = '/usr/bin/firefox-esr';
const hostName = 'com.corvelle.host';
const here = path.dirname(fileURLToPath(import.meta.url));
const ownFiles = path.join(here, 'firefox-extension');
const sharedFiles = path.join(here, 'extension');
const addonId = JSON.parse(fs.readFileSync(path.join(ownFiles, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;
// The name of the install section Firefox keeps for /usr/lib/firefox-esr in
// profiles.ini and installs.ini: a hash of that folder, as a fresh
// firefox-esr writes it there.
const installSection = '3B6073811A6ABF12';
// How soon the dialog and the host must be gone once the add-on disconnects.
const hangupMs = 1500;

// profiles.ini and installs.ini as Firefox leaves them for this home: the
// profile in use is the install section's Default=, not the other profile
// marked Default=1.
function writeProfiles(firefox) {
  const install = `Default=${firefox.in_use}\nLocked=1\n`;
  fs.writeFileSync(path.join(firefox.profiles, 'profiles.ini'), `[Profile1]
Name=default
IsRelative=1
Path=${firefox.other}
Default=1

[Profile0]
Name=default-esr
IsRelative=1
Path=${firefox.in_use}

[General]
StartWithLastProfile=1
Version=2

[Install${installSection}]
${install}`);
  fs.writeFileSync(path.join(firefox.profiles, 'installs.ini'), `[${installSection}]\n${install}`);
}

// The add-on as Firefox installs it: the modules of the conversation, shared
// with the Chromium extension, under a manifest and page of its own.
function assembleAddon(work) {
  const dir = path.join(work, 'addon');
  fs.cpSync(sharedFiles, dir, { recursive: true });
  fs.cpSync(ownFiles, dir, { recursive: true });
  return dir;
}

// The installer's manifest for Firefox, where Firefox reads a user's hosts
// (~/.mozilla/native-messaging-hosts only); Firefox rejects a manifest that
// also carries Chromium's allowed_origins.
function checkInstall(home, listed) {
  const manifestFile =
    path.join(home.home, '.mozilla', 'native-messaging-hosts', `${hostName}.json`);
  const installedHost = path.join(home.home, '.local', 'share', 'corvelle', 'corvelle-host');
  for (const file of [manifestFile, installedHost]) {
    if (!listed.includes(file)) throw new Error(`${file} is not among ${JSON.stringify(listed)}`);
  }
  const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
  expectText(manifest.path, installedHost, 'the manifest starts');
  expectText(manifest.type, 'stdio', 'the manifest\'s type');
  if (!manifest.allowed_extensions?.includes(addonId) || 'allowed_origins' in manifest) {
    throw new Error(`the manifest does not serve the add-on alone: ${JSON.stringify(manifest)}`);
  }
  fs.accessSync(installedHost, fs.constants.X_OK);
  return { listed, manifestFile, installedHost };
}

// Firefox's own mark of a profile it has started on: compatibility.ini.
function started(profile) {
  return fs.existsSync(path.join(profile, 'compatibility.ini'));
}

// The add-on's page, once its modules have loaded. Puppeteer keeps the URL a
// tab had when it opened, so the page is asked where it is.
async function addonPage(browser) {
  const ready = () => globalThis.runStep !== undefined && location.protocol === 'moz-extension:';
  return poll(async () => {
    for (const page of await browser.pages()) {
      if (await page.evaluate(ready).catch(() => false)) return page;
    }
    return undefined;
  });
}

// Every write the process and its threads make to standard error from now
// until it ends, and how it ends, as strace sees them.
async function watchStandardError(pid, work) {
  const log = path.join(work, `strace-${pid}`);
  const strace = spawn('strace', [
    '-f', '-q', '-s', '200', '-e', 'trace=write,writev', '-e', 'signal=none', '-o', log,
    '-p', String(pid),
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  const done = new Promise((resolve) => strace.on('close', resolve));
  const ending = new RegExp(`^${pid} +(\\+\\+\\+ .*)`);
  const status = () => fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const tracer = () => /^TracerPid:\s+(\d+)/m.exec(status())[1];
  const attached = await poll(() => (ended(pid) || tracer() !== '0' ? true : undefined));
  return {
    attached,
    async result() {
      await done;
      const lines = fs.readFileSync(log, 'utf8').split('\n');
      // Each line starts with the ID of its thread; the line with the
      // process's own ID and "+++" tells how the process ended.
      const end = lines.map((l) => ending.exec(l)?.[1]).find(Boolean) ?? '(not seen)';
      return { written: lines.filter((l) => /^\d+ +writev?\(2,/.test(l)), end };
    },
  };
}

// The pipes a process holds: descriptor number to "pipe:[inode]".
function pipes(pid) {
  const held = new Map();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('pipe:')) held.set(fd, target);
    } catch {
      // closed meanwhile
    }
  }
  return held;
}

// The dialog's descriptors on pipes that Firefox holds too, but for the
// host's standard error: Firefox's pipe on the host's descriptor 3, which
// Firefox watches for the host's end, or the host's channel.
function firefoxPipes(dialog, host) {
  const firefox = new Set(pipes(parentId(host)).values());
  const stderr = fs.readlinkSync(`/proc/${host}/fd/2`);
  return [...pipes(dialog)].filter(([, pipe]) => firefox.has(pipe) && pipe !== stderr)
    .map(([fd, pipe]) => `${fd} (${pipe})`);
}

// A sanitized host under strace cannot look for leaks as it ends: its
// sanitizer writes a report saying so and ends it with status 1. That
// report is the watch's doing, so it goes; whether there was one.
function dropPtraceReport(reports, pid) {
  const file = path.join(reports, `host.${pid}`);
  if (!fs.existsSync(file) || !fs.readFileSync(file, 'utf8').includes('under ptrace')) return false;
  fs.rmSync(file);
  return true;
}

// The add-on's port closing while the consent dialog is open: the dialog
// and the host must be gone within hangupMs, the host having written
// nothing on standard error and ended with status 0. The dialog, open until
// then, must hold none of Firefox's pipes.
async function hangup(call, desk, home, work, reports) {
  const [send, leave] = hangupSteps('firefox');
  const sent = await call(send.name, home);
  if (!sent.ok) return fail(send.name, sent.detail);
  pass(send.name, sent.detail);
  const { name } = leave;
  let dialog;
  try {
    dialog = await desk.expect(send.dialogs[0]);
  } catch (err) {
    return fail(name, err.message);
  }
  const host = parentId(dialog.pid);
  const leaked = firefoxPipes(dialog.pid, host);
  const watch = await watchStandardError(host, work);
  if (!watch.attached) return fail(name, `strace could not attach to host ${host}`);
  const leftAt = Date.now();
  const left = await call(leave.name, home);
  if (!left.ok) return fail(name, left.detail);
  const gone = async (pid) => (await poll(() => (ended(pid) ? Date.now() - leftAt : undefined)))
    ?? Infinity;
  const [dialogMs, hostMs] = await Promise.all([gone(dialog.pid), gone(host)]);
  const { written, end } = await watch.result();
  const ptraced = dropPtraceReport(reports, host);
  const wantEnd = `+++ exited with ${ptraced ? 1 : 0} +++`;
  const problems = [];
  if (leaked.length > 0) problems.push(`the dialog held Firefox's pipes on ${leaked.join(', ')}`);
  if (dialogMs > hangupMs) problems.push(`the dialog was still open ${dialogMs} ms after`);
  if (hostMs > hangupMs) problems.push(`host ${host} was still running ${hostMs} ms after`);
  if (written.length > 0) problems.push(`the host wrote on standard error: ${written.join(' ')}`);
  if (end !== wantEnd) problems.push(`the host ended so: ${end}, want ${wantEnd}`);
  if (problems.length > 0) return fail(name, `the add-on disconnected: ${problems.join('; ')}`);
  pass(name, `the add-on disconnected during "${dialog.title}": dialog gone after ${dialogMs} ms, `
    + `host ${host} after ${hostMs} ms, nothing on standard error`);
  if (ptraced) note('status 1: the sanitizer cannot look for leaks under strace, and says so');
}

async function conversation(env, desk, home, work, reports) {
  const profile = path.join(home.firefox.profiles, home.firefox.in_use);
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: firefoxPath, headless: true, env, timeout: 60_000,
      args: ['-profile', profile],
    });
  } catch (err) {
    return fail('firefox', err.message);
  }
  try {
    pass('firefox', `${await browser.version()} (${firefoxPath}), headless, WebDriver BiDi`);
    note(`-profile ${profile}`);
    const other = path.join(home.firefox.profiles, home.firefox.other);
    const startedOn = [profile, other].filter(started);
    if (startedOn.length !== 1 || startedOn[0] !== profile) {
      const seen = startedOn.join(' and ') || 'neither profile';
      return fail('profile', `Firefox must start on ${profile} alone: its mark is in ${seen}`);
    }
    pass('profile', `Firefox runs on ${home.firefox.in_use}, as profiles.ini names it`);
    const id = await browser.installExtension(assembleAddon(work));
    if (id !== addonId) return fail('add-on', `installed as ${id}, not ${addonId}`);
    const page = await addonPage(browser);
    if (!page) return fail('add-on', `${addonId} installed, but its page never came up`);
    pass('add-on', `${addonId}, installed as a temporary add-on`);
    const call = (name, input) => page.evaluate((n, i) => globalThis.runStep(n, i), name, input);
    const then = hangupSteps('firefox').map((s) => s.name);
    if (await runSteps(call, desk, steps('firefox'), home, then)) {
      await hangup(call, desk, home, work, reports);
    }
  } finally {
    await browser.close();
  }
}

async function main() {
  const args = process.argv.slice(2);
  if (args.length !== 3 || !args.every((a) => fs.existsSync(a))) {
    console.error('usage: node firefox-driver.mjs HOST_PROGRAM INSTALLER HOME_TOOL');
    return 2;
  }
  const [hostProgram, installProgram, homeTool] = args.map((a) => path.resolve(a));
  return personRun('firefox-e2e', homeTool, ['--firefox'], async (home, env, display, reports) => {
    note(`Firefox profile ${home.nss_db}: ${home.a1.subject} (RSA), imported with pk12util`);
    note(`other profile ${home.firefox.other}: ${home.firefox.other_subject}, not in use`);
    note(`SoftHSM token "${home.token}" with PIN ${home.pin}: ${home.a3.subject} (P-256)`);
    writeProfiles(home.firefox);
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvelle-firefox-'));
    try {
      let installed;
      try {
        const listed = await installer(
          installProgram, ['--host-path', hostProgram, '--firefox-extension-id', addonId], env);
        installed = checkInstall(home, listed);
      installed.placedDialog = placeDialog(installed.installedHost, hostProgram);
        pass('install', `corvelle-install --firefox-extension-id ${addonId}`);
        note(`program copy ${installed.installedHost}`);
      if (installed.placedDialog) note('dialog program placed beside it by the test');
        note(`manifest     ${installed.manifestFile}`);
      } catch (err) {
        return fail('install', err.message);
      }
      const desk = new Desk(display, home, installed.installedHost);
      await conversation(env, desk, home, work, reports);
      await checkHostsEnded(installed.installedHost, reports, 'Firefox');
      await checkUninstall(installProgram, env, installed);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  });
}

process.exitCode = (await main()) ?? exitStatus();
