// A js-libp2p peer with @libp2p/mdns, for the discovery interop tests (run inside a network
// namespace of the test's lab):
//   node mdns_peer.mjs <serviceTag> dial      dials every peer that mDNS finds
//   node mdns_peer.mjs <serviceTag> passive   only announces and reports what it finds
// <serviceTag> is the whole mDNS name, as @libp2p/mdns takes it ("vrek-peer-discovery.local").
// Prints one JSON object per line: started, discovered, dialed, dial-failed, connected. Ends
// when stdin closes.

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { mdns } = await import('@libp2p/mdns')

const serviceTag = process.argv[2]
const mode = process.argv[3] ?? 'dial'
const interval = Number(process.env.MDNS_INTERVAL ?? 10000)

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag, interval })],
  services: { identify: identify(), ping: ping() }
})

node.addEventListener('peer:discovery', (evt) => {
  const peer = evt.detail.id.toString()
  emit({ event: 'discovered', peer, addrs: evt.detail.multiaddrs.map(a => a.toString()) })
  if (mode !== 'dial') return
  node.dial(evt.detail.multiaddrs.length > 0 ? evt.detail.multiaddrs : evt.detail.id)
    .then(() => emit({ event: 'dialed', peer }))
    .catch((err) => emit({ event: 'dial-failed', peer, error: String(err) }))
})
node.addEventListener('peer:connect', (evt) => {
  emit({ event: 'connected', peer: evt.detail.toString() })
})

emit({ event: 'started', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(a => a.toString()) })

process.stdin.resume()
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
