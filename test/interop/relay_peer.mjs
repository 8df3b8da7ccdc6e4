// js-libp2p peers for the circuit relay interop tests and benchmark.
//   node relay_peer.mjs relay              a circuit relay v2 server on 127.0.0.1 (hop + reservations);
//                                          RELAY_DURATION (s) / RELAY_DATA (bytes) set the limit it
//                                          applies, none when both are unset
//   node relay_peer.mjs listen <relay>     reserves a slot at <relay> and waits to be dialled through it
//   node relay_peer.mjs dial <circuit>     dials <circuit> (a /p2p-circuit address)
//   node relay_peer.mjs bench <circuit> N  dials <circuit> N times (a new connection each time) and
//                                          prints the set-up times
// Peers identify and ping whoever they meet; every event is one JSON object per line on stdout.
// A process ends when its stdin closes.

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { circuitRelayServer, circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
const { multiaddr } = await import('@multiformats/multiaddr')

const mode = process.argv[2]
function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

const services = { identify: identify(), ping: ping() }
let listen = []
if (mode === 'relay') {
  const duration = process.env.RELAY_DURATION
  const data = process.env.RELAY_DATA
  const limited = duration !== undefined || data !== undefined
  services.relay = circuitRelayServer({
    reservations: {
      maxReservations: 64,
      applyDefaultLimit: limited,
      // This relay takes 0 literally (it cuts at once), so the limit not asked for is a large one.
      defaultDurationLimit: (duration !== undefined ? Number(duration) : 3600) * 1000,
      defaultDataLimit: BigInt(data ?? 1 << 30)
    }
  })
  listen = ['/ip4/127.0.0.1/tcp/0']
} else if (mode === 'listen') {
  listen = [process.argv[3] + '/p2p-circuit']
}

const node = await createLibp2p({
  addresses: { listen },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // Every relayed connection comes from the relay's address: no per-host rate limit here.
  connectionManager: { maxConnections: 512, inboundConnectionThreshold: 100000 },
  services
})

emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

node.addEventListener('peer:identify', async (evt) => {
  const { peerId, protocols, listenAddrs, agentVersion } = evt.detail
  const conn = evt.detail.connection
  emit({
    event: 'identify',
    peer: peerId.toString(),
    agentVersion,
    protocols,
    listenAddrs: (listenAddrs ?? []).map(a => a.toString()),
    remoteAddr: conn?.remoteAddr?.toString(),
    limited: conn?.limits != null
  })
  if (mode === 'relay' || mode === 'bench' || process.env.PING === '0') return
  try {
    const rtt = await node.services.ping.ping(peerId)
    emit({ event: 'ping', peer: peerId.toString(), ok: true, rtt })
  } catch (err) {
    emit({ event: 'ping', peer: peerId.toString(), ok: false, error: String(err?.stack ?? err) })
  }
})
node.addEventListener('peer:disconnect', (evt) => emit({ event: 'disconnect', peer: evt.detail.toString() }))
node.addEventListener('connection:close', (evt) => {
  const c = evt.detail
  emit({ event: 'connection-closed', peer: c.remotePeer.toString(), remoteAddr: c.remoteAddr.toString() })
})

if (mode === 'listen') {
  // Wait for the reservation to show as a circuit address of ours.
  for (let i = 0; i < 200; i++) {
    const circuit = node.getMultiaddrs().map(a => a.toString()).filter(a => a.includes('/p2p-circuit'))
    if (circuit.length > 0) {
      emit({ event: 'reserved', addrs: circuit })
      break
    }
    await sleep(50)
  }
} else if (mode === 'dial') {
  try {
    const conn = await node.dial(multiaddr(process.argv[3]))
    emit({ event: 'connected', peer: conn.remotePeer.toString(), remoteAddr: conn.remoteAddr.toString() })
  } catch (err) {
    emit({ event: 'dial-failed', error: String(err?.stack ?? err) })
  }
} else if (mode === 'bench') {
  const target = multiaddr(process.argv[3])
  const rounds = Number(process.argv[4] ?? 20)
  const times = []
  for (let i = 0; i <= rounds; i++) {  // one more: the first also opens the connection to the relay
    const started = process.hrtime.bigint()
    let conn
    try {
      conn = await node.dial(target, { force: true })
    } catch (err) {
      emit({ event: 'bench-failed', round: i, error: String(err?.stack ?? err) })
      break
    }
    times.push(Number(process.hrtime.bigint() - started) / 1e6)
    await conn.close()
  }
  emit({ event: 'bench', rounds, ms: times })
}

process.stdin.resume()
process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
process.on('SIGTERM', async () => { await node.stop(); process.exit(0) })
