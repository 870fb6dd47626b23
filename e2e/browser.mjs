// What both Chromium tests share: Debian's Chromium with the test extension
// loaded, its service worker and the extension's ID.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const chromiumPath = '/usr/bin/chromium';
export const hostName = 'com.corvelle.host';
export const extensionDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'extension');

// Chromium's ID for an unpacked extension with a "key": the first 128 bits of
// SHA-256 over the DER public key, each hex digit written as a letter a..p.
export function extensionId() {
  const { key } = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'));
  const hex = createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex');
  return [...hex.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

// Chromium with the profile in `profile` (its --user-data-dir) and the given
// environment, which the hosts it starts inherit.
export async function launch(profile, env) {
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    env,
    headless: true,
    timeout: 60_000,
    args: [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`,
    ],
  });
}

export async function serviceWorker(context) {
  const [worker] = context.serviceWorkers();
  return worker ?? context.waitForEvent('serviceworker', { timeout: 30_000 });
}
