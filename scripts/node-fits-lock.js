// node scripts/node-fits-lock.js <version> <package-lock.json>
// Exits 0 when Node.js <version> (as `node --version` prints it) meets the "engines.node"
// range of every package in the lock; otherwise prints the first package that refuses it and
// exits 1. Understands the range forms npm packages use: comparators (>=, >, <=, <, =, ^, ~,
// a bare or partial version, x and *), joined by spaces (all must hold) and || (one must).
// Plain ES2015 CommonJS, so that an old Node.js can run it to learn that it is too old.
// test/interop/node_fits_lock_test.js checks it.
'use strict'
const fs = require('fs')

function cmp (a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] - b[i]
  return 0
}

// The version with part k raised by one and the parts after it zeroed: the exclusive upper
// bound of a range fixed up to part k.
function bump (v, k) {
  return v.map((x, i) => (i < k ? x : i === k ? x + 1 : 0))
}

function comparatorHolds (v, text) {
  const m = /^(>=|<=|>|<|=|\^|~)?v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?$/.exec(text)
  if (!m) throw new Error(`unsupported range "${text}"`)
  const op = m[1] || '='
  const parts = [m[2], m[3], m[4]].map(x => (x === undefined || /^[xX*]$/.test(x) ? null : Number(x)))
  let fixed = parts.indexOf(null)
  if (fixed === -1) fixed = 3
  const lo = parts.map((x, i) => (i < fixed ? x : 0))
  const exact = fixed === 3
  switch (op) {
    case '>=': return cmp(v, lo) >= 0
    case '<': return cmp(v, lo) < 0
    case '>': return exact ? cmp(v, lo) > 0 : fixed === 0 ? false : cmp(v, bump(lo, fixed - 1)) >= 0
    case '<=': return exact ? cmp(v, lo) <= 0 : fixed === 0 ? true : cmp(v, bump(lo, fixed - 1)) < 0
    case '=':
      if (fixed === 0) return true
      return exact ? cmp(v, lo) === 0 : cmp(v, lo) >= 0 && cmp(v, bump(lo, fixed - 1)) < 0
    case '~':
      if (fixed === 0) return true
      return cmp(v, lo) >= 0 && cmp(v, bump(lo, fixed >= 2 ? 1 : 0)) < 0
    case '^': {
      if (fixed === 0) return true
      let k = lo.slice(0, fixed).findIndex(x => x !== 0)
      if (k === -1) k = fixed - 1
      return cmp(v, lo) >= 0 && cmp(v, bump(lo, k)) < 0
    }
  }
  return false
}

function rangeHolds (v, range) {
  return range.split('||').some(alt => {
    const comparators = alt.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, '$1').split(/\s+/).filter(Boolean)
    return comparators.every(c => comparatorHolds(v, c))
  })
}

function main () {
  const [versionText, lockPath] = process.argv.slice(2)
  const vm = /^v?(\d+)\.(\d+)\.(\d+)/.exec(versionText || '')
  if (!vm || !lockPath) {
    process.stderr.write('usage: node node-fits-lock.js <version> <package-lock.json>\n')
    process.exit(2)
  }
  const version = [Number(vm[1]), Number(vm[2]), Number(vm[3])]
  const refusal = firstRefusal(version, JSON.parse(fs.readFileSync(lockPath, 'utf8')))
  if (refusal) {
    process.stdout.write(refusal + '\n')
    process.exit(1)
  }
}

// The first package of the lock whose engines.node range refuses `version`, as
// "<name> needs node <range>"; null when none does. An unsupported range refuses.
function firstRefusal (version, lock) {
  for (const [where, pkg] of Object.entries(lock.packages || {})) {
    const range = pkg.engines && pkg.engines.node
    if (typeof range !== 'string') continue
    let holds
    try {
      holds = rangeHolds(version, range)
    } catch (err) {
      holds = false
    }
    if (!holds) return `${where.replace(/^.*node_modules\//, '') || '(root)'} needs node ${range}`
  }
  return null
}

module.exports = { rangeHolds, firstRefusal }
if (require.main === module) main()
