// Runs the tuf-js client against one served repository and prints one JSON line:
// {"refreshed": bool, "targets": [names], "downloaded": bool, "sha256": hex, "error": text}.
// Usage: node check_client.js METADATA_URL TARGETS_URL METADATA_DIR TARGETS_DIR [TARGET_NAME]
// METADATA_DIR must hold the trusted root.json.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Updater } = require('tuf-js');

async function main() {
  const [metadataBaseUrl, targetBaseUrl, metadataDir, targetDir, targetName] = process.argv.slice(2);
  const result = { refreshed: false, targets: [], downloaded: false, sha256: '', error: '' };
  const updater = new Updater({ metadataBaseUrl, targetBaseUrl, metadataDir, targetDir,
    config: { fetchRetry: 0, fetchTimeout: 10000 } });
  try {
    await updater.refresh();
    result.refreshed = true;
    const targets = JSON.parse(fs.readFileSync(path.join(metadataDir, 'targets.json'), 'utf8'));
    result.targets = Object.keys(targets.signed.targets).sort();
    if (targetName) {
      const info = await updater.getTargetInfo(targetName);
      if (!info) throw new Error(`no target ${targetName}`);
      const file = await updater.downloadTarget(info, path.join(targetDir, targetName));
      result.sha256 = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
      result.downloaded = true;
    }
  } catch (e) {
    result.error = `${e.name}: ${e.message}`;
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main();
