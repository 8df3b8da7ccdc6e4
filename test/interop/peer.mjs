// A js-libp2p peer for the interop tests: tcp, noise, yamux, identify, ping and echo.
//   node peer.mjs listen          listens on 127.0.0.1 and waits for the other side to dial
//   node peer.mjs dial <addr>     dials <addr> (with /p2p/<id>)
// Once connected and identified, it exercises the other side (ping, concurrent echo streams)
// and prints one JSON object per line on stdout. It ends when stdin closes.

await import('./polyfill.mjs')

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { echo } = await import('@libp2p/echo')
const { multiaddr } = await import('@multiformats/multiaddr')

const mode = process.argv[2]
const streams = Number(process.env.ECHO_STREAMS ?? 16)
const bytesPerStream = Number(process.env.ECHO_BYTES ?? 1024 * 1024)

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

const node = await createLibp2p({
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    echo: echo({ maxInboundStreams: 256, maxOutboundStreams: 256 })
  }
})

emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

function pattern (seed, n) {
  const buf = new Uint8Array(n)
  let x = (seed * 2654435761) >>> 0
  for (let i = 0; i < n; i++) { x = (x * 1103515245 + 12345) >>> 0; buf[i] = x >>> 24 }
  return buf
}

async function echoOnce (peerId, seed) {
  const stream = await node.dialProtocol(peerId, '/echo/1.0.0')
  const data = pattern(seed, bytesPerStream)
  const reader = (async () => {
    const out = new Uint8Array(bytesPerStream)
    let got = 0
    for await (const chunk of stream) {
      const u = chunk.subarray()
      if (got + u.length > out.length) throw new Error('echo returned more than was sent')
      out.set(u, got)
      got += u.length
    }
    return out.subarray(0, got)
  })()
  const chunk = 64 * 1024
  for (let off = 0; off < data.length; off += chunk) {
    if (!stream.send(data.subarray(off, off + chunk))) await stream.onDrain()
  }
  await stream.close()
  const back = await reader
  if (back.length !== data.length) throw new Error(`echo: got ${back.length} of ${data.length} bytes`)
  for (let i = 0; i < data.length; i++) {
    if (back[i] !== data[i]) throw new Error(`echo: byte ${i} differs`)
  }
  return back.length
}

async function exercise (peerId) {
  const result = { event: 'exercised', peer: peerId.toString() }
  try {
    const rtts = []
    for (let i = 0; i < 3; i++) rtts.push(await node.services.ping.ping(peerId))
    result.pingRtts = rtts
    const sizes = await Promise.all(Array.from({ length: streams }, (_, i) => echoOnce(peerId, i + 1)))
    result.echoStreams = sizes.length
    result.echoBytes = sizes.reduce((a, b) => a + b, 0)
    result.ok = true
  } catch (err) {
    result.ok = false
    result.error = String(err?.stack ?? err)
  }
  emit(result)
}

const exercised = new Set()
node.addEventListener('peer:identify', (evt) => {
  const { peerId, agentVersion, protocolVersion, protocols, listenAddrs, observedAddr } = evt.detail
  emit({
    event: 'identify',
    peer: peerId.toString(),
    agentVersion,
    protocolVersion,
    protocols,
    listenAddrs: (listenAddrs ?? []).map(a => a.toString()),
    observedAddr: observedAddr?.toString()
  })
  const key = peerId.toString()
  if (!exercised.has(key) && process.env.EXERCISE !== '0') {
    exercised.add(key)
    exercise(peerId)
  }
})
node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnect', peer: evt.detail.toString() }))

if (mode === 'dial') {
  try {
    const conn = await node.dial(multiaddr(process.argv[3]))
    emit({ event: 'connected', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() })
  } catch (err) {
    emit({ event: 'dial-failed', error: String(err?.stack ?? err) })
  }
}

process.stdin.resume()
process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
