// Follows a person's path on Linux with real parts only, a script standing in
// for the person's hands: a home with an NSS database and a SoftHSM token
// (HOME_TOOL makes it), the installer registering the host there, Chromium
// on that home's profile finding the host through the installer's manifest,
// the host's dialogs (corvelle-dialog) on a virtual display answered with xdotool, and
// the installer removing everything again. The host runs in normal mode.
//
// Usage: node linux-driver.mjs HOST_PROGRAM INSTALLER HOME_TOOL
// Exits 0 when every step passed.
import fs from 'node:fs';
import path from 'node:path';

import { chromiumPath, extensionId, hostName, launch, serviceWorker } from './browser.mjs';
import {
  checkHostsEnded, checkUninstall, Desk, exitStatus, expectText, fail, installer, note, pass,
  personRun, placeDialog, runSteps,
} from './desk.mjs';
import { steps } from './extension/linux-conversation.js';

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
    const call = (name, input) =>
      worker.evaluate(([n, i]) => globalThis.runStep(n, i), [name, input]);
    await runSteps(call, desk, steps('linux'), home);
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
  return personRun('linux-e2e', homeTool, [], async (home, env, display, reports) => {
    note(`NSS database ${home.nss_db}: ${home.a1.subject} (RSA), imported with pk12util`);
    note(`SoftHSM token "${home.token}" with PIN ${home.pin}: ${home.a3.subject} (P-256)`);
    let installed;
    try {
      const listed = await installer(
        installProgram, ['--host-path', hostProgram, '--extension-id', id], env);
      installed = checkInstall(home, listed, id);
      installed.placedDialog = placeDialog(installed.installedHost, hostProgram);
      pass('install', `corvelle-install --extension-id ${id}`);
      note(`program copy ${installed.installedHost}`);
      if (installed.placedDialog) note('dialog program placed beside it by the test');
      note(`manifest     ${installed.manifestFile}`);
    } catch (err) {
      return fail('install', err.message);
    }

    await conversation(installed, env, new Desk(display, home, installed.installedHost), home, id);
    await checkHostsEnded(installed.installedHost, reports, 'Chromium');
    await checkUninstall(installProgram, env, installed);
  });
}

process.exitCode = (await main()) ?? exitStatus();
