// The TypeScript definitions of velmo-print.js: a shop's page written against them type-checks, and the
// mistakes it marks with @ts-expect-error are caught.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));

test('velmo-print.d.ts checks a shop page with tsc --noEmit', () => {
  const tsc = join(HERE, 'node_modules', 'typescript', 'bin', 'tsc');
  const run = spawnSync(process.execPath, [tsc, '--noEmit', '-p', join(HERE, 'types', 'tsconfig.json')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});
