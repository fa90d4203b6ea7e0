// Writes signed update repositories for the update client's interop tests, built with the
// TUF ecosystem's own Node packages. Usage: node make_repos.js OUT_DIR
//
// Each repository goes to OUT_DIR/<name>/ with metadata/ and targets/ (the files as a server
// holds them) and root.json (the trust anchor a client starts from). OUT_DIR/index.json lists
// them with what the writer intends: "accept" or "refuse", and for a few the stage at which the
// refusal comes ("download"). Which client accepts what is decided by running the clients, not
// by this file.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Metadata, Root, Timestamp, Snapshot, Targets, Key, MetaFile, TargetFile, Signature } =
  require('@tufjs/models');
const { initializeTUFRepo } = require('@tufjs/repo-mock');

const out = process.argv[2];
if (!out) {
  console.error('usage: node make_repos.js OUT_DIR');
  process.exit(2);
}

const DAY = 24 * 3600 * 1000;
const future = () => new Date(Date.now() + 365 * DAY).toISOString();
const past = () => new Date(Date.now() - DAY).toISOString();
const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const sha512 = (b) => crypto.createHash('sha512').update(b).digest('hex');

// ---- keys: ecdsa with a PEM public key (as repo-mock writes them), ed25519 with a hex one.
function newKey(kind) {
  if (kind === 'ed25519') {
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
    const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
    const meta = { keyType: 'ed25519', scheme: 'ed25519', keyVal: { public: raw } };
    const keyID = sha256(JSON.stringify(meta));
    return {
      key: new Key({ keyID, ...meta }),
      sign: (data) => new Signature({ keyID, sig: crypto.sign(null, data, privateKey).toString('hex') }),
    };
  }
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const meta = {
    keyType: 'ecdsa-sha2-nistp256',
    scheme: 'ecdsa-sha2-nistp256',
    keyVal: { public: publicKey.export({ format: 'pem', type: 'spki' }).toString() },
  };
  const keyID = sha256(JSON.stringify(meta));
  return {
    key: new Key({ keyID, ...meta }),
    sign: (data) =>
      new Signature({ keyID, sig: crypto.createSign('sha256').update(data).sign(privateKey).toString('hex') }),
  };
}

const text = (md) => JSON.stringify(md.toJSON());

function signWith(md, signers) {
  md.signatures = {};
  for (const s of signers) md.sign((data) => s.sign(data));
  return md;
}

// ---- a repository described by roles, keys and versions; every part can be bent by a case.
class RepoWriter {
  constructor(name, kind = 'ecdsa') {
    this.name = name;
    this.kind = kind;
    this.consistent = false;
    this.metaHashes = true;
    this.keys = {};
    for (const role of ['root', 'timestamp', 'snapshot', 'targets']) this.keys[role] = [newKey(kind)];
    this.thresholds = { root: 1, timestamp: 1, snapshot: 1, targets: 1 };
    this.files = {};
    this.served = {};
    this.metadata = {}; // file name -> text
    this.anchor = null;
  }

  rootMetadata(version, signers, expires = future()) {
    const root = new Root({ version, specVersion: '1.0.31', expires, consistentSnapshot: this.consistent });
    for (const role of Object.keys(this.keys)) {
      for (const k of this.keys[role]) root.addKey(k.key, role);
      root.roles[role].threshold = this.thresholds[role];
    }
    return signWith(new Metadata(root), signers || this.keys.root);
  }

  addRoot(version, signers, expires) {
    const t = text(this.rootMetadata(version, signers, expires));
    this.metadata[`${version}.root.json`] = t;
    if (!this.anchor) this.anchor = t;
    return t;
  }

  // targets, snapshot and timestamp; `bend` may change any of them before it is signed.
  publish({ version = 1, expires = {}, signers = {}, bend = {} } = {}) {
    const targets = new Targets({ version, specVersion: '1.0.31', expires: expires.targets || future() });
    for (const [name, content] of Object.entries(this.files)) {
      targets.addTarget(new TargetFile({ path: name, length: content.length,
        hashes: { sha256: sha256(content), sha512: sha512(content) } }));
    }
    const targetsMd = new Metadata(targets);
    if (bend.targets) bend.targets(targetsMd);
    signWith(targetsMd, signers.targets || this.keys.targets);
    const targetsText = text(targetsMd);
    const metaFor = (v, t) => new MetaFile(this.metaHashes
      ? { version: v, length: Buffer.byteLength(t), hashes: { sha256: sha256(t) } } : { version: v });

    const snapshot = new Snapshot({ version, specVersion: '1.0.31', expires: expires.snapshot || future(),
      meta: { 'targets.json': metaFor(targets.version, targetsText) } });
    const snapshotMd = new Metadata(snapshot);
    if (bend.snapshot) bend.snapshot(snapshotMd);
    signWith(snapshotMd, signers.snapshot || this.keys.snapshot);
    const snapshotText = text(snapshotMd);

    const timestamp = new Timestamp({ version, specVersion: '1.0.31', expires: expires.timestamp || future(),
      snapshotMeta: metaFor(snapshot.version, snapshotText) });
    const timestampMd = new Metadata(timestamp);
    if (bend.timestamp) bend.timestamp(timestampMd);
    signWith(timestampMd, signers.timestamp || this.keys.timestamp);
    let timestampText = text(timestampMd);
    if (bend.timestampText) timestampText = bend.timestampText(timestampText);

    this.metadata[this.consistent ? `${targets.version}.targets.json` : 'targets.json'] = targetsText;
    this.metadata[this.consistent ? `${snapshot.version}.snapshot.json` : 'snapshot.json'] = snapshotText;
    this.metadata['timestamp.json'] = timestampText;
  }

  write(expect, note, extra = {}) {
    this.writeFiles('');
    return this.finish(expect, note, extra);
  }

  // The files as served at one moment; `sub` names the phase ('' for a repository of one phase).
  writeFiles(sub) {
    const dir = path.join(out, this.name, sub);
    fs.mkdirSync(path.join(dir, 'metadata'), { recursive: true });
    fs.mkdirSync(path.join(dir, 'targets'), { recursive: true });
    for (const [name, t] of Object.entries(this.metadata)) fs.writeFileSync(path.join(dir, 'metadata', name), t);
    for (const [name, content] of Object.entries(this.files)) {
      const bytes = this.served[name] || content;
      if (this.consistent) {
        fs.writeFileSync(path.join(dir, 'targets', `${sha256(content)}.${name}`), bytes);
        fs.writeFileSync(path.join(dir, 'targets', `${sha512(content)}.${name}`), bytes);
      } else {
        fs.writeFileSync(path.join(dir, 'targets', name), bytes);
      }
    }
  }

  finish(expect, note, extra = {}) {
    fs.writeFileSync(path.join(out, this.name, 'root.json'), this.anchor);
    return { name: this.name, expect, note, ...extra };
  }
}

const releases = () => ({
  'Ludovane-linux-1.1.0.zip': crypto.randomBytes(40000),
  'Ludovane-linux-1.2.0.zip': crypto.randomBytes(70000),
  'Ludovane-linux-1.3.0-rc1.zip': crypto.randomBytes(100),
  'Ludovane-1.9.0.zip': crypto.randomBytes(100),
});

const index = [];
fs.mkdirSync(out, { recursive: true });

// A repository exactly as repo-mock makes it (ecdsa keys in PEM, no consistent snapshots).
{
  const files = releases();
  const repo = initializeTUFRepo(Object.entries(files).map(([name, content]) => ({ name, content })));
  const dir = path.join(out, 'mock_good');
  fs.mkdirSync(path.join(dir, 'metadata'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'targets'), { recursive: true });
  const put = (name, md) => fs.writeFileSync(path.join(dir, 'metadata', name), JSON.stringify(md.toJSON()));
  put('1.root.json', repo.rootMeta);
  put('timestamp.json', repo.timestampMeta);
  put('snapshot.json', repo.snapshotMeta);
  put('targets.json', repo.targetsMeta);
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, 'targets', name), content);
  fs.writeFileSync(path.join(dir, 'root.json'), JSON.stringify(repo.rootMeta.toJSON()));
  index.push({ name: 'mock_good', expect: 'accept', note: 'as repo-mock writes it' });
}

{
  const w = new RepoWriter('ed25519_consistent_good', 'ed25519');
  w.consistent = true;
  w.metaHashes = false;
  w.files = releases();
  w.addRoot(1);
  w.publish({ version: 3 });
  index.push(w.write('accept', 'ed25519 hex keys, consistent snapshots, versions only in meta'));
}

{
  const w = new RepoWriter('rotated_good');
  w.files = releases();
  w.addRoot(1);
  const r1 = w.keys.root[0], r2 = newKey('ed25519'), r3 = newKey('ecdsa');
  w.keys.root = [r2];
  w.addRoot(2, [r1, r2]);
  w.keys.root = [r3];
  w.keys.timestamp = [newKey('ecdsa')];
  w.thresholds.root = 1;
  w.addRoot(3, [r2, r3]);
  w.publish();
  index.push(w.write('accept', 'root 1 -> 2 -> 3, timestamp key rotated at 3'));
}

{
  const w = new RepoWriter('expired_timestamp');
  w.files = releases();
  w.addRoot(1);
  w.publish({ expires: { timestamp: past() } });
  index.push(w.write('refuse', 'timestamp expired'));
}

{
  const w = new RepoWriter('expired_targets');
  w.files = releases();
  w.addRoot(1);
  w.publish({ expires: { targets: past() } });
  index.push(w.write('refuse', 'targets expired'));
}

{
  const w = new RepoWriter('expired_root');
  w.files = releases();
  w.addRoot(1, null, past());
  w.publish();
  index.push(w.write('refuse', 'the only root is expired'));
}

{
  const w = new RepoWriter('snapshot_mismatch');
  w.metaHashes = false;
  w.files = releases();
  w.addRoot(1);
  w.publish({ bend: { timestamp: (md) => { md.signed.snapshotMeta = new MetaFile({ version: 2 }); } } });
  index.push(w.write('refuse', 'timestamp names snapshot 2, snapshot.json is 1'));
}

{
  const w = new RepoWriter('root_short_of_old_threshold');
  w.files = releases();
  w.keys.root.push(newKey('ecdsa'));
  w.thresholds.root = 2;
  w.addRoot(1);
  const a = w.keys.root[0], c = newKey('ecdsa');
  w.keys.root = [c];
  w.thresholds.root = 1;
  w.keys.timestamp = [newKey('ecdsa')];
  w.addRoot(2, [a, c]);
  w.publish();
  index.push(w.write('refuse', 'root 2 signed by 1 of the 2 keys root 1 requires'));
}

{
  const w = new RepoWriter('skipped_root');
  w.files = releases();
  w.addRoot(1);
  const t = text(w.rootMetadata(3));
  w.metadata['2.root.json'] = t;
  w.publish();
  index.push(w.write('refuse', 'version 3 served as 2.root.json'));
}

{
  const w = new RepoWriter('untrusted_timestamp_key');
  w.files = releases();
  w.addRoot(1);
  w.publish({ signers: { timestamp: [newKey('ecdsa')] } });
  index.push(w.write('refuse', 'timestamp signed by a key the root does not list'));
}

{
  const w = new RepoWriter('snapshot_key_signs_targets');
  w.files = releases();
  w.addRoot(1);
  w.publish({ signers: { targets: w.keys.snapshot } });
  index.push(w.write('refuse', "targets signed by the snapshot role's key"));
}

{
  const w = new RepoWriter('repeated_signature');
  w.files = releases();
  w.keys.timestamp.push(newKey('ecdsa'));
  w.thresholds.timestamp = 2;
  w.addRoot(1);
  w.publish({
    signers: { timestamp: [w.keys.timestamp[0]] },
    bend: {
      timestampText: (t) => {
        const doc = JSON.parse(t);
        doc.signatures.push({ ...doc.signatures[0] });
        return JSON.stringify(doc);
      },
    },
  });
  index.push(w.write('refuse', 'threshold 2 met by one signature given twice'));
}

{
  const w = new RepoWriter('wrong_target_hash');
  w.files = releases();
  const bad = Buffer.from(w.files['Ludovane-linux-1.2.0.zip']);
  bad[100] ^= 0xff;
  w.served['Ludovane-linux-1.2.0.zip'] = bad;
  w.addRoot(1);
  w.publish();
  index.push(w.write('refuse', 'served archive differs from the signed hash', { stage: 'download' }));
}

{
  const w = new RepoWriter('long_target');
  w.files = releases();
  w.served['Ludovane-linux-1.2.0.zip'] = Buffer.concat([w.files['Ludovane-linux-1.2.0.zip'], crypto.randomBytes(5000)]);
  w.addRoot(1);
  w.publish();
  index.push(w.write('refuse', 'served archive longer than signed', { stage: 'download' }));
}

{
  // One key under two key ids with threshold 2: this client counts keys, not ids, and refuses;
  // tuf-js counts ids and accepts.
  const w = new RepoWriter('alias_keyids');
  w.files = releases();
  const k = w.keys.targets[0];
  w.thresholds.targets = 2;
  const alias = { key: new Key({ keyID: 'alias' + k.key.keyID.slice(5), keyType: k.key.keyType, scheme: k.key.scheme,
    keyVal: k.key.keyVal }), sign: (data) => new Signature({ keyID: 'alias' + k.key.keyID.slice(5), sig: k.sign(data).sig }) };
  w.keys.targets.push(alias);
  w.addRoot(1);
  w.publish();
  index.push(w.write('refuse', 'threshold 2 met by one key under two ids', { stricter: true }));
}

// Repositories in two phases: a client refreshes against p1, then against p2 with the metadata
// it kept; the expectation is about p2.
{
  const w = new RepoWriter('timestamp_rollback');
  w.files = releases();
  w.addRoot(1);
  w.publish({ version: 1 });
  const v1 = { ...w.metadata };
  w.publish({ version: 2 });
  w.writeFiles('p1');
  w.metadata = v1;
  w.writeFiles('p2');
  index.push(w.finish('refuse', 'timestamp, snapshot and targets served at 1 after 2', { phases: ['p1', 'p2'] }));
}

{
  const w = new RepoWriter('targets_rollback_in_snapshot');
  w.files = releases();
  w.addRoot(1);
  w.publish({ version: 2 });
  w.writeFiles('p1');
  w.publish({ version: 3, bend: { snapshot: (md) => {
    md.signed.meta['targets.json'] = new MetaFile({ version: 1 });
  } } });
  w.writeFiles('p2');
  index.push(w.finish('refuse', 'snapshot 3 names targets 1 after targets 2', { phases: ['p1', 'p2'] }));
}

{
  // A timestamp pushed to 1000 (a leaked key), then the key replaced and the count restarted.
  const w = new RepoWriter('fast_forward_recovery');
  w.files = releases();
  w.addRoot(1);
  w.publish({ version: 1, bend: { timestamp: (md) => { md.signed.version = 1000; } } });
  w.writeFiles('p1');
  w.keys.timestamp = [newKey('ed25519')];
  w.addRoot(2);
  w.publish({ version: 2 });
  w.writeFiles('p2');
  index.push(w.finish('accept', 'timestamp 1000, then a new timestamp key and timestamp 2', { phases: ['p1', 'p2'] }));
}

fs.writeFileSync(path.join(out, 'index.json'), JSON.stringify(index, null, 2));
console.log(`wrote ${index.length} repositories to ${out}`);
