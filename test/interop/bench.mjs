// The js-libp2p side of the data-path benchmark (bench/datapath): the same figures between
// two js-libp2p 3.5 processes as the bench measures between two of our hosts.
//   node bench.mjs serve                      echo, ping and a byte sink; ends when stdin closes
//   node bench.mjs run <addr> <test> <n>      runs one test against a server
// Tests: bulk (n bytes to the sink), echo (n streams of 4 MiB echoed), setups (n connection
// set-ups), ping (n round trips on one stream). A run first warms up with an eighth of the
// work, prints {"event":"ready"} and waits for a line on stdin, so that the caller can start
// counting the server's CPU time; it then does the measured work, prints one JSON line with
// the figures (cpuUser/cpuSys are this process's, in seconds, for the measured part only) and
// waits for stdin to close before it stops, so that stopping costs the server nothing counted.

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { ping } = await import('@libp2p/ping')
const { echo } = await import('@libp2p/echo')
const { multiaddr } = await import('@multiformats/multiaddr')
const readline = await import('node:readline')

const kSink = '/vrek/bench/sink/1.0.0'
const kPing = '/ipfs/ping/1.0.0'
const kEcho = '/echo/1.0.0'
const kChunk = 64 * 1024
const kEchoBytes = 4 * 1024 * 1024

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

async function makeNode (listen) {
  return await createLibp2p({
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { maxConnections: 10000, inboundConnectionThreshold: 1000000, maxIncomingPendingConnections: 1000 },
    services: {
      ping: ping(),
      echo: echo({ maxInboundStreams: 256, maxOutboundStreams: 256, timeout: 600_000 })
    }
  })
}

async function sendAll (stream, total, chunk) {
  const buf = new Uint8Array(chunk).fill(0x5a)
  for (let off = 0; off < total; off += chunk) {
    const piece = off + chunk <= total ? buf : buf.subarray(0, total - off)
    if (!stream.send(piece)) await stream.onDrain()
  }
  await stream.close()
}

async function readAll (stream) {
  let got = 0
  for await (const c of stream) got += c.byteLength
  return got
}

const mode = process.argv[2]
if (mode === 'serve') {
  const node = await makeNode(true)
  await node.handle(kSink, async (stream) => {
    const got = await readAll(stream)
    const reply = new Uint8Array(8)
    new DataView(reply.buffer).setBigUint64(0, BigInt(got))
    stream.send(reply)
    await stream.close()
  }, { maxInboundStreams: 256 })
  emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else if (mode === 'run') {
  const addr = multiaddr(process.argv[3])
  const test = process.argv[4]
  const n = Number(process.argv[5])
  const node = await makeNode(false)
  const conn = test === 'setups' ? null : await node.dial(addr)
  const pingStream = test === 'ping' ? await conn.newStream(kPing) : null
  const pingIt = pingStream?.[Symbol.asyncIterator]()
  const result = { test, n }
  const work = async (n) => {
    if (test === 'bulk') {
      const s = await conn.newStream(kSink)
      const reader = readAll(s)
      await sendAll(s, n, kChunk)
      await reader
      result.bytes = n
    } else if (test === 'echo') {
      await Promise.all(Array.from({ length: n }, async () => {
        const s = await conn.newStream(kEcho, { maxOutboundStreams: 256 })
        const reader = readAll(s)
        await sendAll(s, kEchoBytes, kChunk)
        const got = await reader
        if (got !== kEchoBytes) throw new Error(`echo: ${got} of ${kEchoBytes} bytes`)
      }))
      result.bytes = n * kEchoBytes
    } else if (test === 'setups') {
      for (let i = 0; i < n; i++) {
        const c = await node.dial(addr, { force: true })
        await c.close()
      }
    } else if (test === 'ping') {
      const rtts = []
      const payload = new Uint8Array(32)
      for (let i = 0; i < n; i++) {
        crypto.getRandomValues(payload)
        const s0 = process.hrtime.bigint()
        pingStream.send(payload)
        let got = 0
        while (got < 32) {
          const { value, done } = await pingIt.next()
          if (done) throw new Error('ping: EOF')
          got += value.byteLength
        }
        rtts.push(Number(process.hrtime.bigint() - s0) / 1e3)
      }
      rtts.sort((a, b) => a - b)
      result.p50us = rtts[Math.floor(rtts.length * 0.5)]
      result.p99us = rtts[Math.floor(rtts.length * 0.99)]
    }
  }
  await work(Math.max(1, Math.floor(n / 8)))
  const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]()
  emit({ event: 'ready' })
  await lines.next()
  const cpu0 = process.cpuUsage()
  const t0 = process.hrtime.bigint()
  await work(n)
  const secs = Number(process.hrtime.bigint() - t0) / 1e9
  const cpu = process.cpuUsage(cpu0)
  result.secs = secs
  result.cpuUser = cpu.user / 1e6
  result.cpuSys = cpu.system / 1e6
  emit(result)
  for (;;) { const { done } = await lines.next(); if (done) break }
  await node.stop()
  process.exit(0)
}
