'use strict';
// The Node.js example of the repository's README, run as a user would run
// it (require('monotap'), the program found through MONOTAP_PATH) against
// the scripted program's clocked capture.

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { PATIENCE_MS, scriptedLauncher } = require('./support');

const scripted = process.env.SCRIPTED_MONOTAP;
const readme = path.join(__dirname, '..', '..', '..', 'README.md');
const skip = !scripted ? 'SCRIPTED_MONOTAP names no scripted program' : !fs.existsSync(readme) ? 'no README.md above' : false;

// The code blocks of `language` in the section under `heading`.
function examples(text, heading, language) {
  const start = text.indexOf(`\n## ${heading}\n`);
  assert.ok(start >= 0, `the README has no section "${heading}"`);
  const end = text.indexOf('\n## ', start + 1);
  const section = text.slice(start, end < 0 ? undefined : end);
  return [...section.matchAll(new RegExp('```' + language + '\\n([\\s\\S]*?)```', 'g'))].map((m) => m[1]);
}

test("the README's Node.js example runs and ends by itself", { skip }, () => {
  const [example] = examples(fs.readFileSync(readme, 'utf8'), 'Use it from Node.js', 'js');
  assert.ok(example, 'no js example in the section');
  const launcher = scriptedLauncher(scripted);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'monotap-readme-'));
  try {
    fs.mkdirSync(path.join(dir, 'node_modules'));
    fs.symlinkSync(path.join(__dirname, '..'), path.join(dir, 'node_modules', 'monotap'));
    fs.writeFileSync(path.join(dir, 'app.js'), example);
    const run = spawnSync(process.execPath, ['app.js'], {
      cwd: dir,
      env: { ...process.env, MONOTAP_PATH: launcher.file, SCENARIO: 'clocked' },
      encoding: 'utf8',
      timeout: PATIENCE_MS,
    });
    assert.strictEqual(run.status, 0, `the example: status ${run.status}, ${run.stdout}${run.stderr}`);
    assert.match(run.stdout, /^RMS of 3 s: \d+\.\d{3}\n$/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    launcher.remove();
  }
});
