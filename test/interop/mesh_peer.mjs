// A js-libp2p node for the binary's mesh tests: it finds peers by @libp2p/mdns under the
// node's service tag, dials them, offers identify and ping, runs gossipsub (StrictSign) on the node's two topics and
// prints every message it receives as one JSON object per line, with the data as received
// (text), and every topic a peer subscribes to ({"event":"subscribed"}). Run inside a network namespace of the test's lab:
//   node mesh_peer.mjs <serviceTag>      e.g. vrek-peer-discovery.local
// Commands, one JSON object per line on stdin: {"cmd":"publish","topic":"t","data":"text"}.
// It ends when stdin closes.

const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { mdns } = await import('@libp2p/mdns')
const { gossipsub } = await import('@libp2p/gossipsub')

const serviceTag = process.argv[2]
const topics = ['vrek/coordination/v1', 'corvelle/meta-discussion/v1']
const enc = new TextEncoder()
const dec = new TextDecoder()

function emit (obj) { process.stdout.write(JSON.stringify(obj) + '\n') }

// Message identity as go-libp2p-pubsub computes it: origin peer ID bytes and sequence number.
function msgIdFn (msg) {
  if (msg.type !== 'signed') return new Uint8Array(0)
  const from = msg.from.toMultihash().bytes
  const out = new Uint8Array(from.length + 8)
  out.set(from, 0)
  new DataView(out.buffer).setBigUint64(from.length, msg.sequenceNumber)
  return out
}

const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ serviceTag, interval: 2000 })],
  services: {
    identify: identify(),
    ping: ping(),
    pubsub: gossipsub({ globalSignaturePolicy: 'StrictSign', msgIdFn, emitSelf: false, allowPublishToZeroTopicPeers: true })
  }
})
const ps = node.services.pubsub
for (const t of topics) ps.subscribe(t)

node.addEventListener('peer:discovery', (evt) => {
  const peer = evt.detail.id.toString()
  node.dial(evt.detail.multiaddrs.length > 0 ? evt.detail.multiaddrs : evt.detail.id)
    .catch((err) => emit({ event: 'dial-failed', peer, error: String(err) }))
})
node.addEventListener('peer:connect', (evt) => emit({ event: 'connected', peer: evt.detail.toString() }))
ps.addEventListener('subscription-change', (evt) => {
  for (const s of evt.detail.subscriptions) {
    if (s.subscribe) emit({ event: 'subscribed', peer: evt.detail.peerId.toString(), topic: s.topic })
  }
})
ps.addEventListener('gossipsub:message', (evt) => {
  const { propagationSource, msg } = evt.detail
  if (msg.type !== 'signed') return
  emit({
    event: 'message',
    topic: msg.topic,
    from: msg.from.toString(),
    receivedFrom: propagationSource.toString(),
    data: dec.decode(msg.data),
    receivedAt: Date.now()
  })
})

emit({ event: 'started', peerId: node.peerId.toString() })

let buffered = ''
process.stdin.on('data', async (chunk) => {
  buffered += chunk.toString()
  let nl
  while ((nl = buffered.indexOf('\n')) >= 0) {
    const line = buffered.slice(0, nl)
    buffered = buffered.slice(nl + 1)
    if (line.trim() === '') continue
    const cmd = JSON.parse(line)
    if (cmd.cmd === 'publish') {
      try {
        await ps.publish(cmd.topic, enc.encode(cmd.data))
        emit({ event: 'published', topic: cmd.topic })
      } catch (err) {
        emit({ event: 'publish-failed', error: String(err) })
      }
    }
  }
})
process.stdin.on('end', async () => {
  await node.stop()
  process.exit(0)
})
