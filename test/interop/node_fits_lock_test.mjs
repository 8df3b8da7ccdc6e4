// The check that decides which Node.js the js peers run on (scripts/node-fits-lock.js):
// npm's range forms against versions on both sides of each bound, and a lock's first refusal.
import { createRequire } from 'node:module'
import assert from 'node:assert/strict'

const require = createRequire(import.meta.url)
const { rangeHolds, firstRefusal } = require('../../scripts/node-fits-lock.js')

const v = text => text.split('.').map(Number)
const cases = [
  // [version, range, holds]
  ['22.0.0', '>=22', true],
  ['21.99.99', '>=22', false],
  ['20.19.0', '>= 20.19.0', true],
  ['20.18.9', '>= 20.19.0', false],
  ['22.24.0', '^22 || ^24 || >=26', true],
  ['23.1.0', '^22 || ^24 || >=26', false],
  ['25.9.0', '^22 || ^24 || >=26', false],
  ['26.0.0', '^22 || ^24 || >=26', true],
  ['14.13.1', '^12.20.0 || ^14.13.1 || >=16.0.0', true],
  ['14.13.0', '^12.20.0 || ^14.13.1 || >=16.0.0', false],
  ['15.0.0', '^12.20.0 || ^14.13.1 || >=16.0.0', false],
  ['0.2.9', '^0.2.3', true],
  ['0.3.0', '^0.2.3', false],
  ['1.2.9', '~1.2.3', true],
  ['1.3.0', '~1.2.3', false],
  ['1.9.0', '~1', true],
  ['1.2.7', '1.2.x', true],
  ['1.3.0', '1.2.x', false],
  ['20.99.0', '<=20', true],
  ['21.0.0', '<=20', false],
  ['20.5.0', '>20', false],
  ['21.0.0', '>20', true],
  ['18.0.0', '>=16 <19', true],
  ['19.0.0', '>=16 <19', false],
  ['3.0.0', '*', true],
  ['1.0.0', '', true]
]
let failed = 0
for (const [version, range, holds] of cases) {
  try {
    assert.equal(rangeHolds(v(version), range), holds, `${version} against "${range}"`)
  } catch (err) {
    failed++
    console.error(err.message)
  }
}

const lock = {
  packages: {
    '': { name: 'root' },
    'node_modules/a': { engines: { node: '>=16' } },
    'node_modules/a/node_modules/b': { engines: { node: '^22 || >=24' } },
    'node_modules/c': { engines: { npm: '>=7' } }
  }
}
assert.equal(firstRefusal(v('22.1.0'), lock), null)
assert.equal(firstRefusal(v('20.20.2'), lock), 'b needs node ^22 || >=24')
assert.equal(firstRefusal(v('14.0.0'), lock), 'a needs node >=16')
// A form it does not know (a hyphen range) refuses rather than passes.
assert.equal(firstRefusal(v('1.0.0'), { packages: { 'node_modules/d': { engines: { node: '1.0.0 - 2.0.0' } } } }),
  'd needs node 1.0.0 - 2.0.0')

if (failed > 0) {
  console.error(`${failed} of ${cases.length} range cases failed`)
  process.exit(1)
}
console.log(`${cases.length} range cases and the lock checks passed`)
